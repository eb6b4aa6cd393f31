// The reference-counted memory that every user of the packet memory drives: blocks named by
// 32-bit handles, allocated with the caller's source file and line.
#pragma once

#include <cstddef>

#include "Pimo/Memory/memory_typedef.h"
#include "Pimo/OS/Linux/vimra_err.h"

namespace Pimo {
namespace Memory {

class interface_memory {
public:
    virtual ~interface_memory() {}

    // Slot order is part of the interface: keep it.
    virtual void proc_stop() = 0;
    virtual void proc_continue() = 0;
    virtual OS::vimra_err_t eproc_alloc(mm_t& in_mm, size_t size, const char* const& filename, int lines) = 0;
    // Refuses when fewer than min_free bytes would stay free.
    virtual OS::vimra_err_t eproc_alloc_2(mm_t& in_mm, size_t size, size_t min_free, const char* const& filename,
                                          int lines) = 0;
    virtual void proc_free(const mm_t& in_mm, const char* const& filename, int lines) = 0;
    virtual ref_count_t add_ref_get(const mm_t& in_mm, const char* const& filename, int lines) = 0;
    virtual ref_count_t get_ref(const mm_t& in_mm) = 0;
    virtual void* get_addr(const mm_t& in_mm) = 0;
    virtual mm_t get_mm(const void* in_ptr) = 0;
    virtual size_t get_size(const mm_t& in_mm) = 0;
    virtual bool is_clean_memory(const mm_t& in_mm) = 0;
    virtual bool traverse_check(const mm_t& in_mm) = 0;

    // Operations one right after another under one hold of the memory's lock, where the memory
    // shares the checks between them (added after the slots above, which keep their order).
    // eproc_alloc_2 of each size with its reserve, up to the first refused: how many were granted,
    // into pout_mms from the first (the rest are left alone).
    virtual size_t eproc_alloc_n(mm_t* pout_mms, const size_t* in_sizes, const size_t* in_min_frees, size_t in_count,
                                 const char* const& filename, int lines);
    // eproc_alloc_2, then, when it is granted and in_shared is not 0, add_ref_get of in_shared
    // (its new count into *pout_shared_refs): a copy that shares a block.
    virtual OS::vimra_err_t eproc_alloc_ref(mm_t& in_mm, size_t size, size_t min_free, const mm_t& in_shared,
                                            ref_count_t* pout_shared_refs, const char* const& filename, int lines);
    // eproc_alloc_ref in_count times into pout_mms (and pout_shared_refs, when in_shared is not 0),
    // up to the first refused: how many were granted. The copies of a fan-out.
    virtual size_t eproc_alloc_copies(mm_t* pout_mms, size_t size, size_t min_free, const mm_t& in_shared,
                                      ref_count_t* pout_shared_refs, size_t in_count, const char* const& filename,
                                      int lines);
    // traverse_check, which under this thread's hold may be kept for the check before the next
    // operation (one walk for both, before the operation changes anything) or the hold's end.
    virtual bool traverse_check_kept(const mm_t& in_mm) { return traverse_check(in_mm); }
    // True while another thread of this process waits for the memory's lock: operations it could
    // make under one hold are worth holding back for.
    virtual bool is_lock_wanted() { return false; }
    // proc_free of each handle (none of them 0), under one hold of the lock: a packet's blocks.
    virtual void proc_free_n(const mm_t* in_mms, size_t in_count, const char* const& filename, int lines);
    // safe_free of each handle, under one hold of the lock.
    void safe_free_n(mm_t* pio_mms, size_t in_count, const char* const& file, int line);

    // For holders that may have no block: a handle of 0 is left alone.
    void safe_free(mm_t& in_mm, const char* const& file, int line) {
        if (in_mm == 0) return;
        proc_free(in_mm, file, line);
        in_mm = 0;
    }
    ref_count_t safe_add_ref(const mm_t& in_mm, const char* const& file, int line) {
        return in_mm == 0 ? 0 : add_ref_get(in_mm, file, line);
    }
};

}  // namespace Memory
}  // namespace Pimo
