// The host-wide packet memory behind the memory interface.
#pragma once

#include "Pimo/Memory/class_dynamic_shared_memory_pool.h"
#include "Pimo/Memory/interface_memory.h"

namespace Pimo {
namespace Memory {

// Adapts class_dynamic_shared_memory_pool to interface_memory. Each override hands its arguments
// to m_memory unchanged, so return codes, handle arithmetic and hold rules are the pool's own. The
// class cannot be copied, because the pool member's copy operations are deleted.
class class_dynamic_shared_ref_memory : public interface_memory {
public:
    class_dynamic_shared_ref_memory() {}
    ~class_dynamic_shared_ref_memory() override {}

    // 0 or -1: callers need not tell the pool's reasons apart.
    OS::vimra_err_t eproc_create(const char* in_name, unsigned int in_size);
    OS::vimra_err_t eproc_open(const char* in_name);
    void proc_close() { m_memory.proc_close(); }
    void proc_destroy() { m_memory.proc_destroy(); }
    void reset() { m_memory.reset(); }
    const char* get_status() { return m_memory.get_status(); }
    const char* get_status_forcefully() { return m_memory.get_status_forcefully(); }
    // These widen the pool's 32-bit counters. Each reads 0 while the pool's mp_heap is null, which
    // it is from construction.
    unsigned long get_remain() const { return m_memory.get_remain(); }
    unsigned long get_capacity() const { return m_memory.get_capacity(); }
    unsigned long get_alloc_count() const { return m_memory.get_alloc_count(); }
    unsigned long get_refer_count() const { return m_memory.get_refer_count(); }
    unsigned long get_reset_count() const { return m_memory.get_reset_count(); }

    // The pair must come from one thread. Between them, other threads' and processes' heap
    // operations wait; with no heap manager yet, the pool takes its named process lock directly.
    void proc_stop() override { m_memory.proc_stop(); }
    void proc_continue() override { m_memory.proc_continue(); }
    OS::vimra_err_t eproc_alloc(mm_t& in_mm, size_t size, const char* const& filename, int lines) override {
        return m_memory.eproc_alloc(in_mm, size, filename, lines);
    }
    OS::vimra_err_t eproc_alloc_2(mm_t& in_mm, size_t size, size_t min_free, const char* const& filename,
                                  int lines) override {
        return m_memory.eproc_alloc_2(in_mm, size, min_free, filename, lines);
    }
    // Returns how many of in_count blocks were granted, in order, as class_heap_manager::alloc_n
    // does: the first refusal ends the batch.
    size_t eproc_alloc_n(mm_t* pout_mms, const size_t* in_sizes, const size_t* in_min_frees, size_t in_count,
                         const char* const& filename, int lines) override {
        return m_memory.eproc_alloc_n(pout_mms, in_sizes, in_min_frees, in_count, filename, lines);
    }
    OS::vimra_err_t eproc_alloc_ref(mm_t& in_mm, size_t size, size_t min_free, const mm_t& in_shared,
                                    ref_count_t* pout_shared_refs, const char* const& filename, int lines) override {
        return m_memory.eproc_alloc_ref(in_mm, size, min_free, in_shared, pout_shared_refs, filename, lines);
    }
    size_t eproc_alloc_copies(mm_t* pout_mms, size_t size, size_t min_free, const mm_t& in_shared,
                              ref_count_t* pout_shared_refs, size_t in_count, const char* const& filename,
                              int lines) override {
        return m_memory.eproc_alloc_copies(pout_mms, size, min_free, in_shared, pout_shared_refs, in_count, filename,
                                           lines);
    }
    void proc_free(const mm_t& in_mm, const char* const& filename, int lines) override {
        m_memory.proc_free(in_mm, filename, lines);
    }
    void proc_free_n(const mm_t* in_mms, size_t in_count, const char* const& filename, int lines) override {
        m_memory.proc_free_n(in_mms, in_count, filename, lines);
    }
    ref_count_t add_ref_get(const mm_t& in_mm, const char* const& filename, int lines) override {
        return m_memory.add_ref_get(in_mm, filename, lines);
    }
    ref_count_t get_ref(const mm_t& in_mm) override { return m_memory.get_ref(in_mm); }
    // A handle is a byte offset from the mapping's base, so get_addr and get_mm invert each other.
    // With the base at address B, pointer B+0x40 gives handle 0x40, and handle 0x40 gives B+0x40
    // back.
    void* get_addr(const mm_t& in_mm) override { return m_memory.get_addr(in_mm); }
    mm_t get_mm(const void* in_ptr) override { return m_memory.get_mm(in_ptr); }
    size_t get_size(const mm_t& in_mm) override { return m_memory.get_size(in_mm); }
    bool is_clean_memory(const mm_t& in_mm) override { return m_memory.is_clean_memory(in_mm); }
    bool traverse_check(const mm_t& in_mm) override { return m_memory.traverse_check(in_mm); }
    bool traverse_check_kept(const mm_t& in_mm) override { return m_memory.traverse_check_kept(in_mm); }
    bool is_lock_wanted() override { return m_memory.is_lock_wanted(); }

    // Gives callers the pool itself, for what the interface lacks: get_segment_id, get_heap, or
    // the batched foreign releases.
    class_dynamic_shared_memory_pool& get_pool() { return m_memory; }

private:
    class_dynamic_shared_memory_pool m_memory;
};

}  // namespace Memory
}  // namespace Pimo
