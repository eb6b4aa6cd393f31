// The allocator inside the shared packet memory: every byte of its state lives in the
// segment, so any process that maps it reads and changes the same heap.
#pragma once

#include <cstddef>
#include <memory>

#include "Pimo/Memory/class_heap_space.h"
#include "Pimo/Memory/heap_record.h"
#include "Pimo/Memory/interface_handle_hook.h"
#include "Pimo/Memory/template_splay_tree.h"
#include "Pimo/OS/Linux/class_lock.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Pimo {
namespace OS {
class class_shared_memory;
}

namespace Memory {

class class_heap_manager {
public:
    typedef template_splay_tree<class_heap_space> tree_t;

    // Attaches to the segment of in_memory; in_init (the creator) resets the heap.
    class_heap_manager(OS::class_shared_memory* mem, OS::class_lock* lck, bool init);
    // The same over any mapping of in_size bytes (at most 4 GiB, at least c_heap_min_segment).
    class_heap_manager(void* pin_base, u_int64_t in_size, OS::class_lock* pin_lock, bool in_init);
    ~class_heap_manager();
    class_heap_manager(const class_heap_manager&) = delete;
    class_heap_manager& operator=(const class_heap_manager&) = delete;

    void reset();
    void* alloc(u_int32_t in_len, const char* const& filename, int lines);
    void* alloc_2(u_int32_t in_len, u_int32_t min_free, const char* const& filename, int lines);
    // Operations one right after another, under one hold of the lock, checked as one: nothing
    // runs between them, so the heap is checked before the first and after the last
    // (class_heap_manager_check.cpp). alloc_n: alloc_2 of each size with its reserve, up to the
    // first refused; how many were granted. alloc_copies: in_count times (at most c_kept_blocks)
    // alloc_2, up to the first refused, each granted block followed, when pin_shared is not null,
    // by add_ref of pin_shared (its new count into pout_shared_refs[i]): the copies of a fan-out,
    // which share a payload; how many were granted. alloc_ref: alloc_copies of one.
    size_t alloc_n(const u_int32_t* in_lens, const u_int32_t* in_min_frees, size_t in_count, void** pout_payloads,
                   const char* const& filename, int lines);
    void* alloc_ref(u_int32_t in_len, u_int32_t in_min_free, void* pin_shared, u_int32_t* pout_shared_refs,
                    const char* const& filename, int lines);
    size_t alloc_copies(u_int32_t in_len, u_int32_t in_min_free, void* pin_shared, size_t in_count,
                        void** pout_payloads, u_int32_t* pout_shared_refs, const char* const& filename, int lines);
    void free(void* ptr, const char* const& filename, int lines);
    // free of each of in_ptrs, checked as one operation: a packet's header and data. More than
    // c_free_together, or one named twice, go each alone.
    static constexpr size_t c_free_together = 4;
    // Allocations of one chain whose checks after are kept for its last.
    static constexpr size_t c_kept_blocks = 32;
    void free_n(void* const* in_ptrs, size_t in_count);
    // Gives back one reference to the block whose payload is ptr, when ptr is an allocated
    // block's payload of at least in_min_size bytes (false, and nothing done, for anything else:
    // ptr comes from a record another process wrote, and must not end this one with a heap
    // report). Before that, the first in_copy_size bytes (at most in_min_size) of the payload are
    // copied to pout_copy. The hook is not told: the reference was never this process's own.
    bool free_if_allocated(void* ptr, u_int32_t in_min_size = 0, void* pout_copy = nullptr,
                           size_t in_copy_size = 0);
    // One free_if_allocated of a batch (at most c_kept_blocks, checked as one operation: the
    // blocks sought by one walk; one named again after its release counts as that release left it).
    struct struct_foreign_release {
        void* ptr = nullptr;
        u_int32_t min_size = 0;
        void* pout_copy = nullptr;
        size_t copy_size = 0;
        bool released = false;  // set by the release
    };
    void free_if_allocated_n(struct_foreign_release* io_releases, size_t in_count);
    u_int32_t add_ref(void* ptr, const char* const& filename, int lines);
    // Holds the heap's lock for this thread over several operations, until the matching
    // proc_unhold (the pool's proc_stop and proc_continue). Each operation still runs with a
    // whole-heap check before it and after it; under a hold the check after one operation is kept
    // and made one with the check before the next, or run when the last hold ends
    // (class_heap_manager_check.cpp says why that is the same check).
    void proc_hold();
    void proc_unhold();
    // For a holder that will never end its hold (it ends with its process): the check kept after
    // its last operation, now.
    void proc_run_kept_check() const;
    // Whole-heap walks this process has run on the heap (read by the owner of the heap's lock,
    // or once the walks are over).
    u_int64_t get_walks() const { return m_walks; }
    // Every reference this process takes and gives up is told to in_hook (null: to nobody).
    void set_hook(interface_handle_hook* pin_hook) { mp_hook = pin_hook; }
    // The resets of the heap so far, as the other processes see it change.
    const volatile u_int32_t* get_reset_count_word() const { return &mp_hdr->reset_count; }
    u_int32_t get_ref(void* ptr);
    u_int32_t get_size(const void* ptr) const;

    // The counters, read under the heap's lock: every thread and process changes them under it.
    u_int32_t get_free_size() const { return locked_read(mp_hdr->free); }
    u_int32_t get_alloc_count() const { return locked_read(mp_hdr->alloc_count); }
    u_int32_t get_refer_count() const { return locked_read(mp_hdr->refer_count); }
    u_int32_t get_reset_count() const { return locked_read(mp_hdr->reset_count); }
    u_int32_t get_allocated_size() const { return locked_read(mp_hdr->alloc); }
    u_int32_t GetMaximumSize() const { return static_cast<u_int32_t>(m_size - c_first_payload); }

    void* to_pointer(offset_t in_offset) const {
        return in_offset < c_first_block ? nullptr : base() + in_offset;
    }
    offset_t to_offset(const void* in_address) const {
        return static_cast<offset_t>(static_cast<const byte_t*>(in_address) - base());
    }
    char* CharPtr(offset_t in_offset) const { return static_cast<char*>(to_pointer(in_offset)); }
    bool is_pointer(const void* in_address) const {
        const byte_t* p = static_cast<const byte_t*>(in_address);
        return p >= base() && p < base() + m_size;
    }
    // A payload address can only lie past the first block header: anything lower (a handle
    // of 0 included) names no block, and reading its header would leave the mapping.
    bool is_block_pointer(const void* in_address) const {
        const byte_t* p = static_cast<const byte_t*>(in_address);
        return p >= base() + c_first_payload && p < base() + m_size;
    }

    // Integrity checks, status and dump.
    bool is_clean_memory(void* ptr) const;
    bool traverse_check(const void* ptr) const;
    bool locked_traverse_check(const void* ptr) const;
    // As locked_traverse_check; under this thread's hold (proc_hold) with no check kept, or only
    // a release's, the check of a block of the heap is kept as a release's is, for the check
    // before the next operation, or the hold's end.
    bool locked_traverse_check_kept(const void* ptr) const;
    // True while another thread of this process waits for the heap's lock.
    bool is_lock_wanted() const { return mp_lock != nullptr && mp_lock->is_wanted(); }
    const char* get_status() const;
    const char* get_status_forcefully() const;
    size_t traverse() const;

    // Free blocks counted through the address tree, and through the size tree with its lists
    // (pout_sum adds capacity + 256 of each); a tree that cannot be counted is a fatal report.
    size_t VerifyPtrTree() const;
    size_t VerifyLenTree(u_int64_t* pout_sum = nullptr) const;
    size_t CountLeftNodes(offset_t in_node) const;
    size_t CountRightNodes(offset_t in_node) const;
    size_t traveral_ptr() const { return VerifyPtrTree(); }
    size_t traveral_len() const { return VerifyLenTree(); }
    size_t traveral_block() const { return traverse(); }

    u_int64_t get_segment_size() const { return m_size; }

private:
    byte_t* base() const { return reinterpret_cast<byte_t*>(mp_hdr); }
    HEAP_BLOCK* block_at(u_int64_t in_offset) const { return reinterpret_cast<HEAP_BLOCK*>(base() + in_offset); }
    class_heap_space len_space() const { return class_heap_space(base(), m_size, 0, m_max_blocks); }
    class_heap_space ptr_space() const {
        return class_heap_space(base(), m_size, offsetof(HEAP_BLOCK, ptr), m_max_blocks);
    }

    u_int32_t locked_read(const dword_t& in_word) const;
    void release(void* ptr, bool in_recorded);
    // The operations under the lock: release after its check; alloc_2 and add_ref.
    void release_checked(void* ptr, bool in_recorded);
    void* alloc_locked(u_int32_t in_len, u_int32_t min_free, const char* const& filename, int lines);
    u_int32_t add_ref_locked(void* ptr, const char* const& filename, int lines);

    // Where a walk met the block of a payload it seeks (rather than requires): its offset and
    // reference count; at c_not_met when it met none.
    struct struct_sought {
        static constexpr u_int64_t c_not_met = ~static_cast<u_int64_t>(0);
        u_int64_t at = c_not_met;
        u_int32_t ref = 0;
    };
    // A payload a walk looks for (null: none): a required one is reported at once in the walk's
    // order when its block is free, and after the walk when it is no block's payload; where the
    // walk met it goes to *pout (null: nowhere).
    struct struct_walk_target {
        const void* ptr;
        bool required;
        struct_sought* pout;
    };
    static constexpr size_t c_walk_targets = 2 * c_kept_blocks + 1;
    // The walk of every block, looking for in_count targets.
    void walk(const struct_walk_target* in_targets, size_t in_count) const;
    void walk_check(const void* ptr) const {
        const struct_walk_target target = {ptr, true, nullptr};
        walk(&target, 1);
    }
    // The reports for a payload that the walk sought, as a required one has them.
    void report_sought(const void* in_ptr, const struct_sought& in_sought) const;
    // A reference's own first check, with its caller's site: the block of ptr is not free.
    struct struct_refer {
        const char* file;
        int lines;
    };
    void check_refer(const void* ptr, const struct_refer& in_refer) const;
    // The check before an operation on ptr (null: on none); pin_refer for a reference, whose own
    // check comes first. Returns what was met of ptr; in_required false: ptr is only sought, and
    // nothing is reported about it.
    struct_sought check_before(const void* ptr, const struct_refer* pin_refer = nullptr,
                               bool in_required = true) const;
    // The check before an operation on each of in_ptrs (at most c_kept_blocks, null: none): a
    // release of them all, each required, or (in_required false) only sought, into pout_sought.
    void check_before_n(const void* const* in_ptrs, size_t in_count, bool in_required = true,
                        struct_sought* pout_sought = nullptr) const;
    // The check after an operation whose block is ptr (null: none; an allocation's block
    // otherwise): a release's kept under a hold, any kept while operations are chained.
    void check_after(const void* ptr) const;
    // Keeps the check of the heap with ptr's block required (null: none) for later: the next
    // check before an operation, or the end of the hold or the chain, runs it. A chain's
    // allocations add their blocks to it (up to c_kept_blocks).
    void keep_check(const void* ptr) const {
        m_pending = true;
        if (ptr != nullptr) mp_pending_blocks[m_pending_count++] = ptr;
    }
    // The kept check, alone: before anything else uses the heap, or the last hold ends; and an
    // allocation's, before its block is handed out.
    void run_pending() const;
    // The kept check's walk, seeking each of in_sought (null: none) into pout_sought as well; a
    // check joined to it (mp_pending_checked) reports its block right after.
    void walk_kept(const void* const* in_sought, struct_sought* pout_sought, size_t in_count) const;
    void run_pending_allocation() const;
    void check_allocated(const HEAP_BLOCK* pin_block, u_int64_t in_offset) const;
    void compare_trees() const;
    void insert_free(offset_t in_block) const;

    // One operation's hold of the heap's lock: every operation, check and hold takes the lock
    // through it. The lock-state byte is 1 exactly while an operation runs, so a thread that
    // takes the lock first (not already holding it) and finds the byte at 1 follows a holder
    // that died inside its operation; it makes the heap whole again (repair_after_dead_holder)
    // before anything reads it. In a hold of several operations (proc_hold) only the first
    // taking tests the byte: the later ones find it at 1 or 0 by this thread's own doing.
    class class_operation_hold {
    public:
        explicit class_operation_hold(const class_heap_manager& in_heap);
        ~class_operation_hold();
        class_operation_hold(const class_operation_hold&) = delete;
        class_operation_hold& operator=(const class_operation_hold&) = delete;

    private:
        const class_heap_manager& m_heap;
        const bool m_first;  // read before the lock is taken
        OS::class_locker m_locker;
    };
    // True when this thread does not hold the heap's lock yet (there is one to hold).
    bool is_first_taking() const { return mp_lock != nullptr && !mp_lock->is_owner(); }
    // Under the lock, just taken: the repair above on a thread's first taking.
    void recover_if_holder_died(bool in_first) const {
        if (in_first && mp_hdr->lock_state != 0) repair_after_dead_holder();
    }
    // A process killed inside an operation leaves it half done. The blocks' chain and each
    // block's reference count change only in single stores, ordered so that the chain is whole
    // and every count tells allocated from free at every instant; what else an operation writes
    // (the trees, the counters) is made anew from them: adjacent free blocks become one, the trees
    // hold every free block, the counters count the blocks. A chain that is not whole (damage,
    // not a death) is left for the checks to report.
    void repair_after_dead_holder() const;

    OS::class_shared_memory* mp_memory;
    OS::class_lock* mp_lock;
    HEAP_HEADER* mp_hdr;
    interface_handle_hook* mp_hook;
    u_int64_t m_size;
    size_t m_max_blocks;
    // Room for an iterative tree count; taken once, so no operation allocates.
    std::unique_ptr<offset_t[]> mp_stack;
    mutable u_int64_t m_walks = 0;  // under the heap's lock
    // Holds of the owner of the heap's lock (proc_hold), and the check after its last operation
    // under them, kept; touched under the lock by its owner alone.
    u_int32_t m_holds = 0;
    mutable bool m_pending = false;
    bool m_chained = false;  // inside alloc_n, alloc_copies, free_n or free_if_allocated_n
    mutable bool m_chain_checked = false;  // the chain's first check has run
    const void* mp_chain_shared = nullptr;  // met allocated by it (alloc_copies)
    mutable const void* mp_pending_blocks[c_kept_blocks] = {};
    mutable size_t m_pending_count = 0;
    // A block whose check joined a release's kept one (locked_traverse_check_kept): sought by
    // the kept walk and reported after it.
    mutable const void* mp_pending_checked = nullptr;
};

}  // namespace Memory
}  // namespace Pimo
