/*
 * Sets up a heap manager over a named shared memory segment guarded by a host-wide lock, so that
 * processes allocate, count references to and free blocks named by 32-bit handles. eproc_create
 * and eproc_open make or join the lock, then the segment, then the heap, in that order, undoing
 * earlier steps when a later one fails. proc_close and proc_destroy release them in reverse.
 * Allocations narrow sizes to 32 bits, ask the heap, and turn each payload pointer into a handle
 * that is its offset in the segment. The remaining calls turn a handle back into an address and
 * forward to the heap, so they need an attached heap.
 */
#include "Pimo/Memory/class_dynamic_shared_memory_pool.h"

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

namespace Pimo {
namespace Memory {

using OS::vimra_err_t;

// A heap needs a view that holds its header and one block, and offsets that fit 32 bits.
vimra_err_t class_dynamic_shared_memory_pool::eproc_attach(bool in_init) {
    const size_t size = m_memory.get_size();
    if (!m_memory.get_pointer() || size < c_heap_min_segment || size > UINT32_MAX) return OS::c_vimra_unknown;
    try {
        // Create passes true and open passes false. Anything the constructor throws, bad_alloc
        // included, leaves mp_heap null and is reported as memory empty.
        mp_heap = new class_heap_manager(&m_memory, &m_lock, in_init);
    } catch (...) {
        mp_heap = nullptr;
        return OS::c_vimra_memory_empty;
    }
    return OS::c_vimra_success;
}

vimra_err_t class_dynamic_shared_memory_pool::eproc_create(const char* in_name, u_int32_t in_size) {
    // A size below the minimum is refused before any lock or segment exists, so nothing needs
    // undoing.
    if (!in_name || in_size < c_heap_min_segment) return OS::c_vimra_unknown;
    try {
        const std::string name(in_name);
        m_lock.proc_want_gate();  // every process of the host queues on this lock
        m_lock.proc_want_awake_threads();  // and the threads of a process, each for a few microseconds
        // The lock comes first, so failing here leaves nothing behind. Later failures destroy what
        // was made, in reverse order.
        vimra_err_t r = m_lock.eproc_create_global(name, false);
        if (r != OS::c_vimra_success) return r;
        r = m_memory.eproc_create(name, in_size);
        if (r != OS::c_vimra_success) {
            m_lock.proc_destroy();
            return r;
        }
        // Attaching failed after this process made both the segment and the lock, so both are
        // destroyed rather than merely closed.
        r = eproc_attach(true);
        if (r != OS::c_vimra_success) {
            m_memory.proc_destroy();
            m_lock.proc_destroy();
        }
        return r;
    } catch (...) {
        return OS::c_vimra_unknown;
    }
}

vimra_err_t class_dynamic_shared_memory_pool::eproc_open(const char* in_name) {
    if (!in_name) return OS::c_vimra_unknown;
    try {
        const std::string name(in_name);
        m_lock.proc_want_gate();
        m_lock.proc_want_awake_threads();
        vimra_err_t r = m_lock.eproc_open_global(name);
        if (r != OS::c_vimra_success) return r;
        // Open follows create step for step but closes on failure, so the shared objects stay for
        // the process that made them.
        r = m_memory.eproc_open(name);
        if (r != OS::c_vimra_success) {
            m_lock.proc_close();
            return r;
        }
        r = eproc_attach(false);
        if (r != OS::c_vimra_success) {
            m_memory.proc_close();
            m_lock.proc_close();
        }
        return r;
    } catch (...) {
        return OS::c_vimra_unknown;
    }
}

void class_dynamic_shared_memory_pool::proc_close() {
    // The heap was built over m_memory, so it is deleted before the segment is closed.
    delete mp_heap;
    mp_heap = nullptr;
    m_memory.proc_close();
    m_lock.proc_close();
}

// Same order as proc_close, but through the destroy calls that eproc_create uses to undo what it
// made.
void class_dynamic_shared_memory_pool::proc_destroy() {
    delete mp_heap;
    mp_heap = nullptr;
    m_memory.proc_destroy();
    m_lock.proc_destroy();
}

vimra_err_t class_dynamic_shared_memory_pool::eproc_alloc(mm_t& in_mm, size_t size, const char* const& filename,
                                                          int lines) {
    // A reserve of 0 asks the heap for no free space beyond the block.
    return eproc_alloc_2(in_mm, size, 0, filename, lines);
}

namespace {

// Sizes and reserves as the heap takes them: a size beyond 32 bits would be cut to a small one
// (false: refuse it like any block that does not fit), a reserve beyond them stays all there is.
bool heap_sizes(size_t in_size, size_t in_min_free, u_int32_t* pout_len, u_int32_t* pout_reserve) {
    // For example, a size of 5 000 000 000 is refused, while a reserve of that size is clamped to
    // UINT32_MAX.
    if (in_size > UINT32_MAX) return false;
    *pout_len = static_cast<u_int32_t>(in_size);
    *pout_reserve = in_min_free > UINT32_MAX ? UINT32_MAX : static_cast<u_int32_t>(in_min_free);
    return true;
}

}  // namespace

vimra_err_t class_dynamic_shared_memory_pool::eproc_handle_of(const void* pin_payload, mm_t& in_mm) const {
    const size_t off = m_memory.to_offset(pin_payload);
    // Offset 0 is the handle of no block (eproc_alloc_ref reads an in_shared of 0 as none), so it
    // can never name a payload. On refusal in_mm is zeroed.
    if (off == 0 || off >= UINT32_MAX) {
        in_mm = 0;
        return OS::c_vimra_unknown;
    }
    in_mm = static_cast<mm_t>(off);
    return OS::c_vimra_success;
}

vimra_err_t class_dynamic_shared_memory_pool::eproc_alloc_2(mm_t& in_mm, size_t size, size_t min_free,
                                                            const char* const& filename, int lines) {
    u_int32_t len = 0, reserve = 0;
    if (!mp_heap) return OS::c_vimra_unknown;
    // A size beyond 32 bits is refused as memory empty, the same result as a block that does not
    // fit.
    if (!heap_sizes(size, min_free, &len, &reserve)) return OS::c_vimra_memory_empty;
    void* p = mp_heap->alloc_2(len, reserve, filename, lines);
    if (!p) return OS::c_vimra_memory_empty;
    return eproc_handle_of(p, in_mm);
}

size_t class_dynamic_shared_memory_pool::eproc_alloc_n(mm_t* pout_mms, const size_t* in_sizes,
                                                       const size_t* in_min_frees, size_t in_count,
                                                       const char* const& filename, int lines) {
    if (!mp_heap) return 0;
    // In chunks, so that nothing here is allocated per call.
    constexpr size_t c_chunk = 8;
    u_int32_t lens[c_chunk], reserves[c_chunk];
    void* payloads[c_chunk];
    size_t done = 0;
    while (done < in_count) {
        size_t asked = 0;
        // Collection stops at the first size heap_sizes refuses. For sizes {10, 2^33, 10}, asked
        // is 1, at most one block is made, made < 8 ends the loop, and 1 is returned.
        while (asked < c_chunk && done + asked < in_count &&
               heap_sizes(in_sizes[done + asked], in_min_frees[done + asked], &lens[asked], &reserves[asked]))
            ++asked;
        // An asked of 0 means the very next size was refused, so the heap is not called.
        const size_t made = asked == 0 ? 0 : mp_heap->alloc_n(lens, reserves, asked, payloads, filename, lines);
        for (size_t i = 0; i < made; ++i, ++done)
            if (eproc_handle_of(payloads[i], pout_mms[done]) != OS::c_vimra_success) return done;
        // Only a full chunk of 8 goes on. A short one means the heap or a size refused, and done
        // already counts every handle written.
        if (made < c_chunk) break;
    }
    return done;
}

vimra_err_t class_dynamic_shared_memory_pool::eproc_alloc_ref(mm_t& in_mm, size_t size, size_t min_free,
                                                              const mm_t& in_shared, ref_count_t* pout_shared_refs,
                                                              const char* const& filename, int lines) {
    u_int32_t len = 0, reserve = 0;
    if (!mp_heap) return OS::c_vimra_unknown;
    if (!heap_sizes(size, min_free, &len, &reserve)) return OS::c_vimra_memory_empty;
    u_int32_t refs = 0;
    // The heap fills refs with the named shared block's count; null is passed when there is none.
    void* p = mp_heap->alloc_ref(len, reserve, in_shared != 0 ? addr(in_shared) : nullptr, &refs, filename, lines);
    if (!p) return OS::c_vimra_memory_empty;
    // The count is reported only when a shared block was named, and only through a non-null
    // pointer.
    if (pout_shared_refs && in_shared != 0) *pout_shared_refs = refs;
    return eproc_handle_of(p, in_mm);
}

size_t class_dynamic_shared_memory_pool::eproc_alloc_copies(mm_t* pout_mms, size_t size, size_t min_free,
                                                            const mm_t& in_shared, ref_count_t* pout_shared_refs,
                                                            size_t in_count, const char* const& filename, int lines) {
    u_int32_t len = 0, reserve = 0;
    // Any refusal, an in_count of 0 included, yields 0 blocks and writes nothing.
    if (!mp_heap || in_count == 0 || !heap_sizes(size, min_free, &len, &reserve)) return 0;
    void* const shared = in_shared != 0 ? addr(in_shared) : nullptr;
    // In chunks, so that nothing here is allocated per call.
    constexpr size_t c_chunk = class_heap_manager::c_kept_blocks;
    void* payloads[c_chunk];
    u_int32_t refs[c_chunk];
    size_t done = 0;
    while (done < in_count) {
        // Each chunk asks for the remainder or c_kept_blocks, whichever is less. With 3 left it
        // asks for 3.
        const size_t asked = in_count - done < c_chunk ? in_count - done : c_chunk;
        const size_t made = mp_heap->alloc_copies(len, reserve, shared, asked, payloads, refs, filename, lines);
        for (size_t i = 0; i < made; ++i, ++done) {
            if (eproc_handle_of(payloads[i], pout_mms[done]) != OS::c_vimra_success) return done;
            // pout_shared_refs runs parallel to pout_mms: entry done holds the shared block's
            // count after that copy.
            if (pout_shared_refs && shared) pout_shared_refs[done] = refs[i];
        }
        // Fewer made than asked means the heap ran short, so later chunks are not tried.
        if (made < asked) break;
    }
    return done;
}

void class_dynamic_shared_memory_pool::proc_free(const mm_t& in_mm, const char* const& filename, int lines) {
    // The handle goes back through addr to the payload address the heap knows. mp_heap must be
    // attached.
    mp_heap->free(addr(in_mm), filename, lines);
}

// The heap keeps no site for a release (class_heap_manager::free does not use its own).
void class_dynamic_shared_memory_pool::proc_free_n(const mm_t* in_mms, size_t in_count, const char* const&, int) {
    // More than one heap call: all of them under one hold.
    struct struct_heap_hold {
        // Used only when in_count exceeds c_free_together, that is, when more than one free_n call
        // is needed. Otherwise it gets null and does nothing. The destructor releases the hold
        // however the function ends.
        explicit struct_heap_hold(class_heap_manager* pin_heap) : mp_heap(pin_heap) {
            if (mp_heap) mp_heap->proc_hold();
        }
        ~struct_heap_hold() {
            if (mp_heap) mp_heap->proc_unhold();
        }
        class_heap_manager* const mp_heap;
    } hold(in_count > class_heap_manager::c_free_together ? mp_heap : nullptr);
    void* ptrs[class_heap_manager::c_free_together];
    for (size_t done = 0; done < in_count;) {
        size_t n = 0;
        while (n < class_heap_manager::c_free_together && done < in_count) ptrs[n++] = addr(in_mms[done++]);
        mp_heap->free_n(ptrs, n);
    }
}

ref_count_t class_dynamic_shared_memory_pool::add_ref_get(const mm_t& in_mm, const char* const& filename, int lines) {
    return mp_heap->add_ref(addr(in_mm), filename, lines);
}

ref_count_t class_dynamic_shared_memory_pool::get_ref(const mm_t& in_mm) { return mp_heap->get_ref(addr(in_mm)); }

size_t class_dynamic_shared_memory_pool::get_size(const mm_t& in_mm) { return mp_heap->get_size(addr(in_mm)); }

bool class_dynamic_shared_memory_pool::is_clean_memory(const mm_t& in_mm) {
    return mp_heap->is_clean_memory(addr(in_mm));
}

bool class_dynamic_shared_memory_pool::traverse_check(const mm_t& in_mm) {
    return mp_heap->locked_traverse_check(addr(in_mm));
}

bool class_dynamic_shared_memory_pool::traverse_check_kept(const mm_t& in_mm) {
    return mp_heap->locked_traverse_check_kept(addr(in_mm));
}

const char* class_dynamic_shared_memory_pool::get_status() {
    // After the heap's report, a newline is written to stdout and flushed; the heap's string is
    // returned unchanged.
    const char* s = mp_heap->get_status();
    std::printf("\n");
    std::fflush(stdout);
    return s;
}

const char* class_dynamic_shared_memory_pool::get_status_forcefully() {
    // Same as get_status, through the heap's forceful variant.
    const char* s = mp_heap->get_status_forcefully();
    std::printf("\n");
    std::fflush(stdout);
    return s;
}

}  // namespace Memory
}  // namespace Pimo
