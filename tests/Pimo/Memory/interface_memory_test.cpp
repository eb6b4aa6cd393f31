#include "Pimo/Memory/interface_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "Pimo/Memory/class_dynamic_nonshared_ref_memory.h"
#include "Pimo/Memory/class_dynamic_shared_ref_memory.h"
#include "test_process.h"

using namespace Pimo::Memory;

namespace {

// Under the platform's C++ ABI a pointer to a virtual member holds 1 + the slot's byte offset.
template <class F>
std::uintptr_t slot_of(F in_f) {
    static_assert(sizeof(F) == 2 * sizeof(void*), "pointer to member of this ABI");
    std::uintptr_t v;
    std::memcpy(&v, &in_f, sizeof v);
    return (v - 1) / sizeof(void*);
}

}  // namespace

TEST(interface_memory, virtual_slots_follow_the_two_destructors_in_order) {
    EXPECT_EQ(slot_of(&interface_memory::proc_stop), 2u);
    EXPECT_EQ(slot_of(&interface_memory::proc_continue), 3u);
    EXPECT_EQ(slot_of(&interface_memory::eproc_alloc), 4u);
    EXPECT_EQ(slot_of(&interface_memory::eproc_alloc_2), 5u);
    EXPECT_EQ(slot_of(&interface_memory::proc_free), 6u);
    EXPECT_EQ(slot_of(&interface_memory::add_ref_get), 7u);
    EXPECT_EQ(slot_of(&interface_memory::get_ref), 8u);
    EXPECT_EQ(slot_of(&interface_memory::get_addr), 9u);
    EXPECT_EQ(slot_of(&interface_memory::get_mm), 10u);
    EXPECT_EQ(slot_of(&interface_memory::get_size), 11u);
    EXPECT_EQ(slot_of(&interface_memory::is_clean_memory), 12u);
    EXPECT_EQ(slot_of(&interface_memory::traverse_check), 13u);
    // Added after them.
    EXPECT_EQ(slot_of(&interface_memory::eproc_alloc_n), 14u);
    EXPECT_EQ(slot_of(&interface_memory::eproc_alloc_ref), 15u);
    // The host-wide memory adds none before them.
    EXPECT_EQ(slot_of(&class_dynamic_shared_ref_memory::proc_stop), 2u);
    EXPECT_EQ(slot_of(&class_dynamic_shared_ref_memory::traverse_check), 13u);
}

namespace {

// The process heap's memory never refuses and has no checks to share; it gets the interface's
// own forms of the batch operations.
class nonshared_memory : public class_dynamic_nonshared_ref_memory {
public:
    bool traverse_check(const mm_t&) override { return true; }
};

struct memory_case {
    const char* name;
    std::function<interface_memory*()> make;
    std::function<Pimo::u_int64_t()> walks;  // the heap's walks so far; 0 where there is none
    bool checked;  // the memory walks its heap around its operations
};

}  // namespace

// The batch operations, over the host-wide memory (where the checks between operations are
// shared) and over the interface's own forms: what each grants, references and releases.
TEST(interface_memory, batch_operations_grant_reference_and_release_as_one_by_one) {
    const std::string name = kova_test::unique_name("batch");
    class_dynamic_shared_ref_memory shared;
    ASSERT_EQ(shared.eproc_create(name.c_str(), 1u << 20), 0);
    nonshared_memory nonshared;
    const memory_case cases[] = {
        {"host-wide", [&] { return &shared; }, [&] { return shared.get_pool().get_heap()->get_walks(); }, true},
        {"process heap", [&] { return &nonshared; }, [] { return Pimo::u_int64_t(0); }, false},
    };
    for (const memory_case& c : cases) {
        SCOPED_TRACE(c.name);
        interface_memory& m = *c.make();
        const bool checked = c.checked;
        // A packet's header and data, and a third block.
        mm_t mms[3] = {0, 0, 0};
        const size_t sizes[3] = {72, 1000 + 72, 10};
        const size_t reserves[3] = {0, 65535, 0};
        Pimo::u_int64_t walks = c.walks();
        ASSERT_EQ(m.eproc_alloc_n(mms, sizes, reserves, 3, "batch_test.cpp", 1), 3u);
        if (checked) {
            EXPECT_EQ(c.walks() - walks, 2u) << "one walk before the first, one after the last";
        }
        EXPECT_EQ(std::set<mm_t>(mms, mms + 3).size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(m.get_size(mms[i]), sizes[i]);
            EXPECT_EQ(m.get_ref(mms[i]), 1u);
        }
        // Where the memory refuses (a size no handle can name, a reserve that cannot stay free),
        // the batch ends there.
        mm_t more[3] = {0, 0, 77};
        if (checked) {
            const size_t too_big[3] = {72, size_t(1) << 33, 72};
            EXPECT_EQ(m.eproc_alloc_n(more, too_big, reserves, 3, "batch_test.cpp", 2), 1u);
            EXPECT_EQ(more[2], 77u) << "left alone";
            const size_t no_room[2] = {72, 72};
            const size_t reserve_all[2] = {0, 1u << 20};
            mm_t none[2] = {0, 77};
            EXPECT_EQ(m.eproc_alloc_n(none, no_room, reserve_all, 2, "batch_test.cpp", 3), 1u);
            EXPECT_EQ(none[1], 77u);
            m.safe_free(none[0], "batch_test.cpp", 3);
        }
        // Fan-out copies: a header block each, the data block shared by one more reference.
        for (ref_count_t expect = 2; expect < 5; ++expect) {
            mm_t copy = 0;
            ref_count_t refs = 0;
            walks = c.walks();
            ASSERT_EQ(m.eproc_alloc_ref(copy, 72, 0, mms[1], &refs, "batch_test.cpp", 4), Pimo::OS::c_vimra_success);
            if (checked) {
                EXPECT_EQ(c.walks() - walks, 2u);
            }
            EXPECT_EQ(refs, expect);
            EXPECT_EQ(m.get_ref(mms[1]), expect);
            EXPECT_NE(copy, 0u);
            m.safe_free(copy, "batch_test.cpp", 4);
        }
        // Several copies at once: one walk before the first, one after the last.
        mm_t copies[5] = {};
        ref_count_t counts[5] = {};
        const ref_count_t shared_refs = m.get_ref(mms[1]);
        walks = c.walks();
        ASSERT_EQ(m.eproc_alloc_copies(copies, 72, 0, mms[1], counts, 5, "batch_test.cpp", 4), 5u);
        if (checked) {
            EXPECT_EQ(c.walks() - walks, 2u);
        }
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(counts[i], shared_refs + 1 + i);
            EXPECT_GE(m.get_size(copies[i]), 72u);
        }
        EXPECT_EQ(std::set<mm_t>(copies, copies + 5).size(), 5u);
        m.safe_free_n(copies, 5, "batch_test.cpp", 4);
        for (int i = 0; i < 5; ++i) m.proc_free(mms[1], "batch_test.cpp", 4);
        EXPECT_EQ(m.get_ref(mms[1]), shared_refs);
        mm_t alone = 0;
        ref_count_t untouched = 99;
        ASSERT_EQ(m.eproc_alloc_ref(alone, 8, 0, 0, &untouched, "batch_test.cpp", 5), Pimo::OS::c_vimra_success);
        EXPECT_EQ(untouched, 99u) << "no block shared";
        // Releases of several, handle 0 among them; each handle is cleared. The host-wide memory
        // releases them a few at a time as one operation, all under one hold.
        mm_t all[6] = {mms[0], 0, mms[1], mms[2], more[0], alone};
        walks = c.walks();
        m.safe_free_n(all, 6, "batch_test.cpp", 6);
        if (checked) {
            EXPECT_EQ(c.walks() - walks, 2u + 1u) << "one walk before each four, one after the last";
        }
        for (mm_t h : all) EXPECT_EQ(h, 0u);
        EXPECT_EQ(m.get_ref(mms[1]), 3u) << "the copies' references stay";
        mm_t rest[1] = {mms[1]};
        for (int i = 0; i < 3; ++i) {
            rest[0] = mms[1];
            m.safe_free_n(rest, 1, "batch_test.cpp", 7);
        }
    }
    EXPECT_EQ(shared.get_alloc_count(), 0u);
    EXPECT_EQ(shared.get_refer_count(), 0u);
    shared.proc_destroy();
    kova_test::remove_shm_containing(name);
}
