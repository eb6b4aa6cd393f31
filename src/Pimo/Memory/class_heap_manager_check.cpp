// The heap's integrity checks, status and dump (class_heap_manager's allocator is in
// class_heap_manager.cpp).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Pimo/Memory/class_heap_manager.h"
#include "Pimo/Memory/mem_print.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Pimo {
namespace Memory {

namespace {

thread_local char g_status_line[200];
thread_local char g_short_status_line[200];


}  // namespace

// ---- integrity checks ----

// The walk reads every block's header and guards, under the heap's lock, at each allocation and
// release. ThreadSanitizer's checks of those reads cost a hundred times the walk itself (minutes
// for eight thousand blocks) and add nothing: the walk only reads, and what it reads is written
// by alloc, release and the reference counts, under the same lock, where they stay checked.
#define PIMO_HEAP_WALK __attribute__((no_sanitize("thread")))

PIMO_HEAP_WALK
void class_heap_manager::check_allocated(const HEAP_BLOCK* pin_block, u_int64_t in_offset) const {
    const HEAP_BLOCK* b = pin_block;
    if (b->ref != 0) {
        if (b->len.right || b->len.left || b->ptr.right || b->ptr.left)
            mem_print("is_clean_memory", "트리노드 이상");
        if (b->prev || b->next) mem_print("is_clean_memory", "해제블럭 링크드 리스트 이상");
    }
    if (std::memcmp(b->front, c_front_guard, c_front_guard_size) != 0)
        mem_print_site("메모리 전방 손상\n%s", b->str);
    // A size that would put the rear guard past the segment is damage of the same kind.
    const u_int64_t rear = in_offset + c_heap_block_size + b->alloc_size;
    if (rear + c_rear_guard_size > m_size ||
        std::memcmp(base() + rear, c_rear_guard, c_rear_guard_size) != 0)
        mem_print_site("메모리 후방 손상\n%s", b->str);
}

bool class_heap_manager::is_clean_memory(void* ptr) const {
    if (!is_block_pointer(ptr)) mem_print("is_clean_memory", "not shared memory");
    const u_int64_t b = to_offset(ptr) - c_heap_block_size;
    check_allocated(block_at(b), b);
    return true;
}

PIMO_HEAP_WALK
void class_heap_manager::walk(const struct_walk_target* in_targets, size_t in_count) const {
    const u_int64_t c_no_block = struct_sought::c_not_met;
    // The targets in the order of their blocks, so that each block is compared with one.
    u_int64_t at[c_walk_targets];
    size_t order[c_walk_targets];
    bool met[c_walk_targets] = {};
    for (size_t i = 0; i < in_count; ++i) {
        const void* p = in_targets[i].ptr;
        at[i] = p && is_block_pointer(p) ? to_offset(p) - c_heap_block_size : c_no_block;
        size_t k = i;
        for (; k > 0 && at[order[k - 1]] > at[i]; --k) order[k] = order[k - 1];
        order[k] = i;
    }
    size_t next_target = 0;
    const u_int64_t size = m_size;
    // 64-bit positions: a damaged capacity cannot wrap the walk back, and each step is at least 256.
    u_int64_t pos = c_first_block;
    while (pos < size) {
        if (pos + c_heap_block_size > size || (pos & 3) != 0) mem_print("is_clean_memory", "not shared memory");
        const HEAP_BLOCK* b = block_at(pos);
        const u_int32_t ref = b->ref;
        const u_int64_t next = pos + c_heap_block_size + static_cast<u_int64_t>(b->len.key);
        // The walk is a chain of dependent reads: start the next header's before checking this block.
        if (next < size) __builtin_prefetch(base() + next);
        if (ref != 0) check_allocated(b, pos);
        while (next_target < in_count && at[order[next_target]] < pos) ++next_target;
        for (size_t k = next_target; k < in_count && at[order[k]] == pos; ++k) {
            const size_t i = order[k];
            met[i] = true;
            if (in_targets[i].required && ref == 0) mem_print_site("this pointer is not allocated memory\n%s", b->str);
            if (in_targets[i].pout) {
                in_targets[i].pout->at = pos;
                in_targets[i].pout->ref = ref;
            }
        }
        pos = next;
    }
    ++m_walks;
    for (size_t i = 0; i < in_count; ++i)
        if (in_targets[i].required && in_targets[i].ptr && !met[i]) report_sought(in_targets[i].ptr, struct_sought());
}

void class_heap_manager::report_sought(const void* in_ptr, const struct_sought& in_sought) const {
    if (in_sought.at == struct_sought::c_not_met) {
        char where[32];
        std::snprintf(where, sizeof where, "mm(%llu)",
                      static_cast<unsigned long long>(reinterpret_cast<const byte_t*>(in_ptr) - base()));
        mem_print_site("this pointer is not memory block\n%s", where);
    }
    if (in_sought.ref == 0) mem_print_site("this pointer is not allocated memory\n%s", block_at(in_sought.at)->str);
}

void class_heap_manager::compare_trees() const {
    if (VerifyPtrTree() != VerifyLenTree()) mem_print("Memory Tree is not eq!", "kova");
}

// When the checks run. Every operation checks the whole heap before it and after it. Where the
// check after one operation and the check before the next would run one after the other on the
// same heap, they are made one: the check after the first is kept, and run together with the
// check before the next. Joined, they make the findings of both, in the order they would have
// come: the tree counts, then the walk with the earlier operation's block required; then the
// later operation's own first check, and what is wrong with its block (sought by the same walk).
// Operations of one chain (alloc_n, alloc_copies and alloc_ref, free_n, free_if_allocated_n),
// where nothing runs between them at all, are checked as one: before the first, with every block
// the chain is given required (a shared block's reference check first; a foreign release's blocks
// only sought), and after the last, with every block it handed out required. What spoils the heap
// inside the chain, a guard written by another process or the chain's own fault, the check after
// the last finds as the check between would have, before any block of the chain is handed out. A
// block given twice to one release (a token that names one block twice) is released alone, each
// time after its own check; one named twice to foreign releases is released while its count,
// read at its turn, says it is still allocated.
//
// They are on the same heap where nothing runs between the two operations but this thread,
// which holds the heap's lock throughout:
// - inside a chain, where nothing runs between them at all;
// - after a release under a hold (proc_hold): the holder may only read, or write payloads it
//   holds, and what such a write spoils, a guard, the joint check finds as the check before the
//   next operation would. The kept check runs alone when the hold ends, or anything else uses
//   the heap first;
// - after a consistency check of a block under a hold (locked_traverse_check_kept), kept the
//   same way: the joint walk requires its block, as the check alone would have;
// - after a release under a hold followed by such a check (a delivered packet's, checked before
//   the releases of the next): the check joins the release's kept one, which requires no block,
//   and the joint walk seeks the checked block, reported right after it, before the next
//   operation's own findings, where the check's own walk would have reported it.
// An allocation's check is never kept past its own call: the caller is about to write into the
// block it hands out, and must not before the heap was checked with that block in place.

class_heap_manager::struct_sought class_heap_manager::check_before(const void* ptr, const struct_refer* pin_refer,
                                                                   bool in_required) const {
    struct_sought sought;
    // An operation after the first of its chain: the chain's checks before its first and after
    // its last are the checks between them (an allocation's, or a reference to the block the
    // chain's first check met allocated).
    if (m_chained && m_chain_checked &&
        ((ptr == nullptr && m_pending_count < c_kept_blocks) || (ptr != nullptr && ptr == mp_chain_shared))) {
        if (pin_refer) check_refer(ptr, *pin_refer);
        if (ptr) {
            sought.at = to_offset(ptr) - c_heap_block_size;
            sought.ref = block_at(sought.at)->ref;
        }
        return sought;
    }
    m_chain_checked = m_chained;
    if (!m_pending) {
        if (pin_refer) check_refer(ptr, *pin_refer);
        const struct_walk_target target = {ptr, in_required, &sought};
        walk(&target, 1);
        compare_trees();
        return sought;
    }
    m_pending = false;
    compare_trees();
    walk_kept(&ptr, &sought, 1);
    if (pin_refer) check_refer(ptr, *pin_refer);
    if (ptr && in_required) report_sought(ptr, sought);
    return sought;
}

void class_heap_manager::check_before_n(const void* const* in_ptrs, size_t in_count, bool in_required,
                                        struct_sought* pout_sought) const {
    struct_sought own[c_kept_blocks];
    struct_sought* const sought = pout_sought ? pout_sought : own;
    if (!m_pending) {
        struct_walk_target targets[c_kept_blocks];
        for (size_t i = 0; i < in_count; ++i) targets[i] = {in_ptrs[i], in_required, &sought[i]};
        walk(targets, in_count);
        compare_trees();
        return;
    }
    m_pending = false;
    compare_trees();
    walk_kept(in_ptrs, sought, in_count);
    if (in_required)
        for (size_t i = 0; i < in_count; ++i) report_sought(in_ptrs[i], sought[i]);
}

void class_heap_manager::check_refer(const void* ptr, const struct_refer& in_refer) const {
    const HEAP_BLOCK* blk = block_at(to_offset(ptr) - c_heap_block_size);
    if (blk->ref != 0) return;
    std::printf("refer freed memory %s(%d) - %.200s\n", in_refer.file ? in_refer.file : "(null)", in_refer.lines,
                blk->str);
    std::fflush(stdout);
    _exit(-1);
}

void class_heap_manager::check_after(const void* ptr) const {
    if (m_chained || (m_holds > 0 && ptr == nullptr)) {
        keep_check(ptr);
        return;
    }
    compare_trees();
    walk_check(ptr);
}

void class_heap_manager::run_pending_allocation() const {
    if (m_pending && m_pending_count > 0) run_pending();
}

void class_heap_manager::proc_run_kept_check() const {
    if (mp_lock == nullptr || !mp_lock->is_owner()) return;
    class_operation_hold hold(*this);
    run_pending();
}

void class_heap_manager::run_pending() const {
    if (!m_pending) return;
    m_pending = false;
    compare_trees();
    walk_kept(nullptr, nullptr, 0);
}

void class_heap_manager::walk_kept(const void* const* in_sought, struct_sought* pout_sought, size_t in_count) const {
    struct_walk_target targets[c_walk_targets];
    size_t n = 0;
    for (size_t i = 0; i < m_pending_count; ++i) targets[n++] = {mp_pending_blocks[i], true, nullptr};
    m_pending_count = 0;
    const void* checked = mp_pending_checked;
    mp_pending_checked = nullptr;
    struct_sought checked_sought;
    if (checked) targets[n++] = {checked, false, &checked_sought};
    for (size_t i = 0; i < in_count; ++i) targets[n++] = {in_sought[i], false, &pout_sought[i]};
    walk(targets, n);
    if (checked) report_sought(checked, checked_sought);
}

void class_heap_manager::proc_hold() {
    if (mp_lock == nullptr) return;
    const bool first = is_first_taking();
    mp_lock->lock();
    recover_if_holder_died(first);
    ++m_holds;
}

void class_heap_manager::proc_unhold() {
    if (mp_lock == nullptr || !mp_lock->is_owner()) return;  // not the holder: nothing to let go
    if (m_holds == 1) {
        class_operation_hold hold(*this);
        run_pending();
    }
    if (m_holds > 0) --m_holds;
    mp_lock->unlock();
}

bool class_heap_manager::traverse_check(const void* ptr) const {
    check_before(ptr);
    return true;
}

bool class_heap_manager::locked_traverse_check(const void* ptr) const {
    class_operation_hold hold(*this);
    return traverse_check(ptr);
}

bool class_heap_manager::locked_traverse_check_kept(const void* ptr) const {
    class_operation_hold hold(*this);
    if (m_holds == 0 || m_chained || !is_block_pointer(ptr)) return traverse_check(ptr);
    if (!m_pending) {
        keep_check(ptr);
        return true;
    }
    // A release's kept check, with no block of its own and none joined yet: this one joins it.
    if (m_pending_count == 0 && mp_pending_checked == nullptr) {
        mp_pending_checked = ptr;
        return true;
    }
    return traverse_check(ptr);
}

size_t class_heap_manager::VerifyPtrTree() const {
    size_t n = tree_t::count_nodes(ptr_space(), mp_hdr->ptr, mp_stack.get());
    if (n == tree_t::c_broken) mem_print("Memory Tree is not eq!", "kova");
    return n;
}

size_t class_heap_manager::VerifyLenTree(u_int64_t* pout_sum) const {
    size_t n = tree_t::count_len_nodes(len_space(), mp_hdr->len, mp_stack.get(), pout_sum, c_heap_block_size);
    if (n == tree_t::c_broken) mem_print("Memory Tree is not eq!", "kova");
    return n;
}

size_t class_heap_manager::CountLeftNodes(offset_t in_node) const {
    const class_heap_space ps = ptr_space();
    if (!ps.is_valid(in_node)) return 0;
    size_t n = tree_t::count_nodes(ps, ps.node(in_node)->left, mp_stack.get());
    return n == tree_t::c_broken ? 0 : n;
}

size_t class_heap_manager::CountRightNodes(offset_t in_node) const {
    const class_heap_space ps = ptr_space();
    if (!ps.is_valid(in_node)) return 0;
    size_t n = tree_t::count_nodes(ps, ps.node(in_node)->right, mp_stack.get());
    return n == tree_t::c_broken ? 0 : n;
}

size_t class_heap_manager::traverse() const {
    size_t n = 0;
    u_int64_t pos = c_first_block;
    while (pos + c_heap_block_size <= m_size && (pos & 3) == 0) {
        ++n;
        pos += c_heap_block_size + static_cast<u_int64_t>(block_at(pos)->len.key);
    }
    return n;
}

// ---- status and dump ----

namespace {

void print_counters(const HEAP_HEADER* pin_hdr) {
    std::printf("reset_acount = %d, remain = %d, alloc_count = %d, refer_count = %d\n",
                static_cast<int32_t>(pin_hdr->reset_count), static_cast<int32_t>(pin_hdr->free),
                static_cast<int32_t>(pin_hdr->alloc_count), static_cast<int32_t>(pin_hdr->refer_count));
}

}  // namespace

const char* class_heap_manager::get_status() const {
    class_operation_hold hold(*this);
    run_pending();
    traverse();
    const size_t p = VerifyPtrTree();
    const size_t l = VerifyLenTree();
    std::snprintf(g_status_line, sizeof g_status_line, "T=%ld,F=%ld,L=%ld,P=%ld,X=%s",
                  static_cast<long>(GetMaximumSize()), static_cast<long>(mp_hdr->free), static_cast<long>(l),
                  static_cast<long>(p), "false");
    std::printf("%s\n", g_status_line);
    print_counters(mp_hdr);
    return g_status_line;
}

const char* class_heap_manager::get_status_forcefully() const {
    // Never through a symbolic link (nor into a FIFO without reader): the dump is written
    // wherever the operator stands, often as root.
    const int fd = open("shared_memory.dump", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr) {
        std::fwrite(base(), 1, static_cast<size_t>(m_size), f);
        std::fclose(f);
    } else if (fd >= 0) {
        close(fd);
    }
    std::snprintf(g_short_status_line, sizeof g_short_status_line, "T=%ld,F=%ld",
                  static_cast<long>(GetMaximumSize()), static_cast<long>(mp_hdr->free));
    std::printf("%s\n", g_short_status_line);
    print_counters(mp_hdr);
    return g_short_status_line;
}

}  // namespace Memory
}  // namespace Pimo
