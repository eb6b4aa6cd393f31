/*
 * Batch operations built only from the interface's single-handle calls. Each method first
 * constructs a class_memory_hold on this memory with the number of underlying calls it may make,
 * then makes those calls in order. The allocating methods stop at the first refusal and return how
 * many were granted. Holds nest: each eproc_alloc_ref inside eproc_alloc_copies, and each
 * proc_free_n chunk inside safe_free_n, constructs its own.
 */
#include "Pimo/Memory/interface_memory.h"

#include "Pimo/Memory/class_memory_hold.h"

namespace Pimo {
namespace Memory {

size_t interface_memory::eproc_alloc_n(mm_t* pout_mms, const size_t* in_sizes, const size_t* in_min_frees,
                                       size_t in_count, const char* const& filename, int lines) {
    class_memory_hold hold(this, in_count);
    size_t made = 0;
    // The loop stops at the first refusal, so made is both the count granted and the index of the
    // refused request; e.g. sizes {64, 1048576, 64} with the second refused returns 1.
    while (made < in_count &&
           eproc_alloc_2(pout_mms[made], in_sizes[made], in_min_frees[made], filename, lines) == OS::c_vimra_success)
        ++made;
    return made;
}

OS::vimra_err_t interface_memory::eproc_alloc_ref(mm_t& in_mm, size_t size, size_t min_free, const mm_t& in_shared,
                                                  ref_count_t* pout_shared_refs, const char* const& filename,
                                                  int lines) {
    // Two calls when a block is shared (the allocation and add_ref_get of in_shared), one
    // otherwise.
    class_memory_hold hold(this, in_shared != 0 ? 2 : 1);
    const OS::vimra_err_t r = eproc_alloc_2(in_mm, size, min_free, filename, lines);
    if (r == OS::c_vimra_success && in_shared != 0) {
        const ref_count_t refs = add_ref_get(in_shared, filename, lines);
        if (pout_shared_refs) *pout_shared_refs = refs;
    }
    return r;
}

size_t interface_memory::eproc_alloc_copies(mm_t* pout_mms, size_t size, size_t min_free, const mm_t& in_shared,
                                            ref_count_t* pout_shared_refs, size_t in_count,
                                            const char* const& filename, int lines) {
    // e.g. 3 copies of a shared block count 6 calls; if the second allocation is refused, made is
    // 1 and in_shared gained exactly one reference.
    class_memory_hold hold(this, in_count * (in_shared != 0 ? 2 : 1));
    size_t made = 0;
    ref_count_t refs = 0;
    while (made < in_count && eproc_alloc_ref(pout_mms[made], size, min_free, in_shared, &refs, filename, lines) ==
                                  OS::c_vimra_success) {
        if (pout_shared_refs && in_shared != 0) pout_shared_refs[made] = refs;
        ++made;
    }
    return made;
}

void interface_memory::proc_free_n(const mm_t* in_mms, size_t in_count, const char* const& filename, int lines) {
    class_memory_hold hold(this, in_count);
    for (size_t i = 0; i < in_count; ++i) proc_free(in_mms[i], filename, lines);
}

void interface_memory::safe_free_n(mm_t* pio_mms, size_t in_count, const char* const& file, int line) {
    size_t held = 0;
    for (size_t i = 0; i < in_count; ++i) held += pio_mms[i] != 0;
    class_memory_hold hold(this, held);
    // The handles that are not 0, a few at a time, so that nothing here is allocated.
    constexpr size_t c_chunk = 8;
    mm_t mms[c_chunk];
    size_t n = 0;
    for (size_t i = 0; i < in_count; ++i) {
        if (pio_mms[i] == 0) continue;
        mms[n++] = pio_mms[i];
        // Each handle is zeroed as soon as it is gathered; e.g. 19 non-zero handles are freed as
        // chunks of 8, 8 and 3.
        pio_mms[i] = 0;
        if (n == c_chunk) {
            proc_free_n(mms, n, file, line);
            n = 0;
        }
    }
    if (n > 0) proc_free_n(mms, n, file, line);
}

}  // namespace Memory
}  // namespace Pimo
