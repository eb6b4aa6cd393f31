/*
 * Runs a heap inside one memory region: a header, then a chain of blocks, each with a header
 * (length, tree links, reference count, call site, guards) and a payload. Free blocks sit in two
 * splay trees: one keyed by capacity for best-fit search, one keyed by offset for merging
 * neighbours on release. Public operations take class_operation_hold, which locks, calls
 * recover_if_holder_died and raises lock_state, and check before and after each change; batches
 * set m_chained so those checks are shared. commit_point orders the stores so that a killed
 * process leaves a chain repair_after_dead_holder can rebuild.
 */
#include "Pimo/Memory/class_heap_manager.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Pimo/Memory/mem_print.h"
#include "Pimo/OS/Linux/class_shared_memory.h"

namespace Pimo {
namespace Memory {

namespace {

// A store on either side stays on its side: a process killed between two stores leaves the
// first done and the second not, whatever the compiler would have reordered (x86 keeps the
// order of stores as written).
inline void commit_point() { std::atomic_signal_fence(std::memory_order_seq_cst); }

}  // namespace

// m_max_blocks bounds how many blocks fit after c_first_block, each taking a header plus at least
// c_mem_align_size bytes. For header size H and alignment A, that is (in_size - c_first_block) /
// (H + A) + 1. mp_stack gets two spare entries beyond it.
class_heap_manager::class_heap_manager(void* pin_base, u_int64_t in_size, OS::class_lock* pin_lock, bool in_init)
    : mp_memory(nullptr),
      mp_lock(pin_lock),
      mp_hdr(static_cast<HEAP_HEADER*>(pin_base)),
      mp_hook(nullptr),
      m_size(in_size),
      // Every block takes at least its header and 8 bytes of payload.
      m_max_blocks(static_cast<size_t>((in_size - c_first_block) / (c_heap_block_size + c_mem_align_size) + 1)),
      mp_stack(new offset_t[m_max_blocks + 2]) {
    // reset() copies reset_count forward and adds 1, so zeroing it first makes a freshly built
    // heap start at 1. Without in_init, the header already in the region is used as it stands.
    if (in_init) {
        mp_hdr->reset_count = 0;
        reset();
    }
}

// Only this path sets mp_memory; the other constructor leaves it null.
class_heap_manager::class_heap_manager(OS::class_shared_memory* mem, OS::class_lock* lck, bool init)
    : class_heap_manager(mem->get_pointer(), mem->get_size(), lck, init) {
    mp_memory = mem;
}

class_heap_manager::~class_heap_manager() {}

// run_pending is called before the header is wiped. Every block is dropped at once: the whole
// region becomes one free block at c_first_block. reset_count survives, incremented, so the handle
// ledger can tell that entries it saved under an older count no longer name blocks.
void class_heap_manager::reset() {
    class_operation_hold hold(*this);
    run_pending();
    u_int32_t resets = mp_hdr->reset_count;
    std::memset(mp_hdr, 0, sizeof(HEAP_HEADER));
    mp_hdr->free = GetMaximumSize();
    mp_hdr->reset_count = resets + 1;
    // The memset cleared the operation marker while the hold is still active. It is set again
    // here, and the hold's destructor clears it.
    mp_hdr->lock_state = 1;
    HEAP_BLOCK* b = block_at(c_first_block);
    std::memset(b, 0xCD, sizeof(HEAP_BLOCK));
    b->len.key = GetMaximumSize();
    b->ptr.key = c_first_block;
    b->ref = 0;
    insert_free(c_first_block);
}

// The word is read under the hold, so it is never seen halfway through another holder's operation.
u_int32_t class_heap_manager::locked_read(const dword_t& in_word) const {
    class_operation_hold hold(*this);
    return in_word;
}

// A free block enters both trees. Its ptr node sits at offsetof(HEAP_BLOCK, ptr) inside the block,
// so release_checked subtracts that offset to get from an offset-tree node back to its block.
void class_heap_manager::insert_free(offset_t in_block) const {
    tree_t::insert_len_node(len_space(), mp_hdr->len, in_block);
    tree_t::insert_node(ptr_space(), mp_hdr->ptr, in_block + offsetof(HEAP_BLOCK, ptr));
}

void* class_heap_manager::alloc(u_int32_t in_len, const char* const& filename, int lines) {
    return alloc_2(in_len, 0, filename, lines);
}

void* class_heap_manager::alloc_2(u_int32_t in_len, u_int32_t min_free, const char* const& filename, int lines) {
    class_operation_hold hold(*this);
    return alloc_locked(in_len, min_free, filename, lines);
}

// Grants blocks in order under one hold and stops at the first refusal, returning how many were
// made. For example, with three sizes and the second refused, it returns 1: pout_payloads[1] is
// null and pout_payloads[2] is untouched. run_pending_allocation runs once, after the chain ends.
size_t class_heap_manager::alloc_n(const u_int32_t* in_lens, const u_int32_t* in_min_frees, size_t in_count,
                                   void** pout_payloads, const char* const& filename, int lines) {
    class_operation_hold hold(*this);
    size_t made = 0;
    m_chained = true;
    m_chain_checked = false;
    for (; made < in_count; ++made) {
        pout_payloads[made] = alloc_locked(in_lens[made], in_min_frees[made], filename, lines);
        if (pout_payloads[made] == nullptr) break;
    }
    m_chained = false;
    run_pending_allocation();
    return made;
}

void* class_heap_manager::alloc_ref(u_int32_t in_len, u_int32_t in_min_free, void* pin_shared,
                                    u_int32_t* pout_shared_refs, const char* const& filename, int lines) {
    void* payload = nullptr;
    u_int32_t refs = 0;
    alloc_copies(in_len, in_min_free, pin_shared, 1, &payload, &refs, filename, lines);
    // refs is written only when a copy was granted and pin_shared was given, so pout_shared_refs
    // may be null when there is no shared block.
    if (payload != nullptr && pin_shared != nullptr && pout_shared_refs) *pout_shared_refs = refs;
    return payload;
}

// Each copy granted takes one more reference on pin_shared, so the shared block's count rises by
// the return value. If pin_shared is not a block pointer, add_ref_locked stores 0 for each copy.
size_t class_heap_manager::alloc_copies(u_int32_t in_len, u_int32_t in_min_free, void* pin_shared, size_t in_count,
                                        void** pout_payloads, u_int32_t* pout_shared_refs, const char* const& filename,
                                        int lines) {
    class_operation_hold hold(*this);
    // A larger request is cut to c_kept_blocks without notice; only the return value shows it.
    if (in_count > c_kept_blocks) in_count = c_kept_blocks;
    m_chained = true;
    m_chain_checked = false;
    // The shared block first, with a reference's own check: the chain's first check meets it.
    if (pin_shared != nullptr && is_block_pointer(pin_shared)) {
        const struct_refer refer = {filename, lines};
        check_before(pin_shared, &refer);
        mp_chain_shared = pin_shared;
    }
    size_t made = 0;
    for (; made < in_count; ++made) {
        pout_payloads[made] = alloc_locked(in_len, in_min_free, filename, lines);
        if (pout_payloads[made] == nullptr) break;
        if (pin_shared != nullptr) pout_shared_refs[made] = add_ref_locked(pin_shared, filename, lines);
    }
    m_chained = false;
    mp_chain_shared = nullptr;
    run_pending_allocation();
    return made;
}

void* class_heap_manager::alloc_locked(u_int32_t in_len, u_int32_t min_free, const char* const& filename, int lines) {
    check_before(nullptr);

    // In 64 bits: a size near 4 GiB must not wrap into a small block.
    const u_int64_t need =
        (static_cast<u_int64_t>(in_len) + c_rear_guard_size + c_mem_align_size - 1) & ~u_int64_t(c_mem_align_size - 1);
    // The request is refused when the reserve plus the rounded payload and its header would exceed
    // the free total. For example, in_len 13 with a 4-byte rear guard and 8-byte alignment needs
    // (13+4+7)&~7 = 24 bytes plus the header.
    if (static_cast<u_int64_t>(min_free) + need + c_heap_block_size > mp_hdr->free) return nullptr;
    const u_int32_t need32 = static_cast<u_int32_t>(need);  // below free, so below 4 GiB

    const class_heap_space ls = len_space();
    // The splay brings the key nearest need32 to the root. If that key is too small, the best fit
    // is the smallest key in its right subtree. With free capacities 16, 40 and 96 and a need of
    // 24, a root of 16 leads to 40. is_root tells delete_len_node which case it is removing.
    offset_t b = tree_t::splay(ls, mp_hdr->len, need32);
    if (class_heap_space::is_none(b)) return nullptr;
    bool is_root = true;
    if (ls.node(b)->key < need32) {
        b = tree_t::leftmost(ls, ls.node(b)->right);
        if (class_heap_space::is_none(b)) return nullptr;
        is_root = false;
    }

    HEAP_BLOCK* blk = block_at(b);
    tree_t::delete_len_node(ls, mp_hdr->len, b, is_root);
    tree_t::delete_node(ptr_space(), mp_hdr->ptr, b + offsetof(HEAP_BLOCK, ptr), false);

    // The order of the stores below keeps the chain whole and the block free until its count
    // turns it allocated, all written (see repair_after_dead_holder): the rest of the capacity
    // gets its header, then the block is cut short, then the block is filled in, then counted.
    u_int32_t charge = need32 + c_heap_block_size;
    const u_int32_t cap = blk->len.key;
    // The block is split only when the remainder can hold a header and one aligned unit of
    // payload. Otherwise the whole capacity is charged, and the block keeps its full length.
    if (static_cast<u_int64_t>(cap) >= need + c_heap_block_size + c_mem_align_size) {
        const offset_t nb = b + c_heap_block_size + need32;
        HEAP_BLOCK* nblk = block_at(nb);
        nblk->len.key = cap - need32 - c_heap_block_size;
        nblk->ptr.key = nb;
        nblk->ref = 0;
        commit_point();
        blk->len.key = need32;
        commit_point();
        insert_free(nb);
    } else {
        charge = cap;
    }
    // free is the sum of free capacities, while alloc counts each granted block's header and
    // capacity, so alloc + free stays GetMaximumSize(). Example: splitting capacity C for need n
    // leaves a free block of C-n-H, and free drops by exactly n+H.
    mp_hdr->free -= charge;
    mp_hdr->alloc += charge;

    blk->len.right = blk->len.left = 0;
    blk->ptr.right = blk->ptr.left = 0;
    blk->next = blk->prev = 0;
    // alloc_size keeps the length asked for, while len.key holds the rounded capacity, which is
    // what get_size returns.
    blk->alloc_size = in_len;
    mp_hdr->alloc_count += 1;
    mp_hdr->refer_count += 1;

    // Measured before it is written: its zero may take the first front guard byte, no more.
    char site[c_site_size + 1];
    int n = std::snprintf(site, sizeof site, "%s-%d lines", filename ? filename : "(null)", lines);
    if (n < 0 || n > static_cast<int>(c_site_size)) mem_print("mem printf", "디버그가 내용 침범");
    // A site longer than c_site_size is cut off; str then holds exactly c_site_size bytes with no
    // terminator.
    std::memcpy(blk->str, site, static_cast<size_t>(n) < c_site_size ? static_cast<size_t>(n) + 1 : c_site_size);

    byte_t* payload = reinterpret_cast<byte_t*>(blk) + c_heap_block_size;
    std::memcpy(blk->front, c_front_guard, c_front_guard_size);
    std::memcpy(payload + in_len, c_rear_guard, c_rear_guard_size);
    commit_point();
    // Until this store the block still reads as free (ref 0) to repair_after_dead_holder. From
    // here on, the walk counts it as allocated.
    blk->ref = 1;
    commit_point();
    // The block is whole: told before the checks, which walk the whole heap.
    if (mp_hook) mp_hook->on_taken(to_offset(payload));

    check_after(payload);
    return payload;
}

void class_heap_manager::free(void* ptr, const char* const&, int) { release(ptr, true); }

// Every pointer is vetted before the hold. Up to c_free_together distinct pointers share one
// check_before_n and chained releases. Repeats or larger sets go one check and release at a time,
// so [a, b, a] drops two references from a.
void class_heap_manager::free_n(void* const* in_ptrs, size_t in_count) {
    for (size_t i = 0; i < in_count; ++i)
        if (!is_block_pointer(in_ptrs[i])) mem_print("KOVA MEMORY CRASHED!!\n", "THIS PROGRAM SHALL BE KILLED!!!!\n");
    class_operation_hold hold(*this);
    bool distinct = in_count <= c_free_together;
    for (size_t i = 0; distinct && i < in_count; ++i)
        for (size_t j = 0; j < i; ++j) distinct = distinct && in_ptrs[i] != in_ptrs[j];
    if (!distinct) {
        for (size_t i = 0; i < in_count; ++i) {
            check_before(in_ptrs[i]);
            release_checked(in_ptrs[i], true);
        }
        return;
    }
    check_before_n(in_ptrs, in_count);
    // Each was met allocated, and a release changes no other allocated block.
    m_chained = true;
    m_chain_checked = false;
    for (size_t i = 0; i < in_count; ++i) release_checked(in_ptrs[i], true);
    m_chained = false;
    if (m_holds == 0) run_pending();
}

bool class_heap_manager::free_if_allocated(void* ptr, u_int32_t in_min_size, void* pout_copy, size_t in_copy_size) {
    struct_foreign_release r;
    r.ptr = ptr;
    r.min_size = in_min_size;
    r.pout_copy = pout_copy;
    r.copy_size = in_copy_size;
    free_if_allocated_n(&r, 1);
    return r.released;
}

// Releases handles another process recorded. Pointers outside the heap become null and are never
// touched. A block is released only if it is still allocated with capacity of at least min_size.
// These releases pass in_recorded false, so the ledger hook hears nothing. Entries beyond
// c_kept_blocks are ignored, flags included, which is why the pool's proc_free_if_allocated_n
// feeds chunks of c_kept_blocks.
void class_heap_manager::free_if_allocated_n(struct_foreign_release* io_releases, size_t in_count) {
    if (in_count > c_kept_blocks) in_count = c_kept_blocks;
    const void* ptrs[c_kept_blocks];
    bool any = false;
    for (size_t i = 0; i < in_count; ++i) {
        io_releases[i].released = false;
        ptrs[i] = is_block_pointer(io_releases[i].ptr) ? io_releases[i].ptr : nullptr;
        any = any || ptrs[i] != nullptr;
    }
    if (!any) return;
    class_operation_hold hold(*this);
    // The check before the releases, the blocks only sought: what another process wrote may name
    // anything. Damage anywhere is still reported.
    struct_sought sought[c_kept_blocks];
    check_before_n(ptrs, in_count, false, sought);
    m_chained = true;
    for (size_t i = 0; i < in_count; ++i) {
        struct_foreign_release& r = io_releases[i];
        if (ptrs[i] == nullptr || sought[i].at == struct_sought::c_not_met) continue;
        // Read now: a release before it in the batch may have freed it (a block met allocated
        // stays a block header while nothing is allocated).
        const HEAP_BLOCK* blk = block_at(sought[i].at);
        if (blk->ref == 0 || blk->len.key < r.min_size) continue;
        // The copy happens only when copy_size is at most min_size, and capacity is at least
        // min_size, so the copy stays within the payload's capacity.
        if (r.pout_copy != nullptr && r.copy_size <= r.min_size) std::memcpy(r.pout_copy, r.ptr, r.copy_size);
        release_checked(r.ptr, false);
        r.released = true;
    }
    m_chained = false;
    if (m_holds == 0) run_pending();
}

// in_recorded chooses whether the ledger hook is told on_released before the count drops.
void class_heap_manager::release(void* ptr, bool in_recorded) {
    if (!is_block_pointer(ptr)) mem_print("KOVA MEMORY CRASHED!!\n", "THIS PROGRAM SHALL BE KILLED!!!!\n");
    class_operation_hold hold(*this);
    check_before(ptr);
    release_checked(ptr, in_recorded);
}

void class_heap_manager::release_checked(void* ptr, bool in_recorded) {
    if (in_recorded && mp_hook) mp_hook->on_released(to_offset(ptr));

    const offset_t b = to_offset(ptr) - c_heap_block_size;
    HEAP_BLOCK* blk = block_at(b);
    mp_hdr->refer_count -= 1;
    commit_point();
    blk->ref -= 1;
    commit_point();
    // Only the last reference frees the block. Earlier releases just lower ref and refer_count.
    if (blk->ref > 0) return;
    mp_hdr->alloc_count -= 1;

    const class_heap_space ls = len_space();
    const class_heap_space ps = ptr_space();
    offset_t root = tree_t::splay(ps, mp_hdr->ptr, b);
    // A block already keyed in the offset tree was on the free list. The message is printed and
    // the release still goes on.
    if (!class_heap_space::is_none(root) && ps.node(root)->key == b) {
        char title[64];
        std::snprintf(title, sizeof title, "Freeing an already freed memory %d", static_cast<int>(to_offset(ptr)));
        mem_print_pid(title);
    }

    const u_int32_t cap = blk->len.key;
    mp_hdr->free += cap;
    mp_hdr->alloc -= cap;

    bool absorbed = false;
    // Merging neighbours, with header size H: the next header sits at b+H+cap. If it is a free
    // key, that block joins this one. p is the free block before it; if p ends where b begins, p
    // absorbs b. Example: free 0 (cap 36), releasing 36+H (cap 36), free 72+2H (cap 36) gives one
    // block at 0 with capacity 108+2H.
    const u_int64_t n_off = static_cast<u_int64_t>(b) + c_heap_block_size + cap;
    if (n_off < m_size) {
        const offset_t r = tree_t::splay(ps, mp_hdr->ptr, static_cast<u_int32_t>(n_off));
        if (!class_heap_space::is_none(r)) {
            TREE_NODE* rn = ps.node(r);
            const offset_t p = rn->key >= n_off ? tree_t::rightmost(ps, rn->left) : r;
            if (rn->key == n_off) {
                HEAP_BLOCK* nblk = block_at(n_off);
                tree_t::delete_len_node(ls, mp_hdr->len, static_cast<offset_t>(n_off), false);
                tree_t::delete_node(ps, mp_hdr->ptr, r, true);
                commit_point();
                blk->len.key = cap + c_heap_block_size + nblk->len.key;
                commit_point();
                mp_hdr->free += c_heap_block_size;
                mp_hdr->alloc -= c_heap_block_size;
            }
            if (!class_heap_space::is_none(p)) {
                HEAP_BLOCK* pblk = ps.block_of(p);
                // p's end is compared with b's offset after b may already have grown, so both
                // merges can happen in one release. absorbed keeps b out of the trees.
                if (static_cast<u_int64_t>(pblk->ptr.key) + c_heap_block_size + pblk->len.key == blk->ptr.key) {
                    const offset_t pb = p - offsetof(HEAP_BLOCK, ptr);
                    tree_t::delete_len_node(ls, mp_hdr->len, pb, false);
                    commit_point();
                    pblk->len.key += c_heap_block_size + blk->len.key;
                    commit_point();
                    mp_hdr->free += c_heap_block_size;
                    mp_hdr->alloc -= c_heap_block_size;
                    tree_t::insert_len_node(ls, mp_hdr->len, pb);
                    absorbed = true;
                }
            }
        }
    }
    if (!absorbed) insert_free(b);
    check_after(nullptr);
}

// Returns the new count, or 0 for a pointer outside the heap. Each call tells the hook on_taken,
// so the ledger holds one entry per reference.
u_int32_t class_heap_manager::add_ref(void* ptr, const char* const& filename, int lines) {
    if (!is_block_pointer(ptr)) return 0;
    class_operation_hold hold(*this);
    return add_ref_locked(ptr, filename, lines);
}

u_int32_t class_heap_manager::add_ref_locked(void* ptr, const char* const& filename, int lines) {
    if (!is_block_pointer(ptr)) return 0;
    const struct_refer refer = {filename, lines};
    check_before(ptr, &refer);
    HEAP_BLOCK* blk = block_at(to_offset(ptr) - c_heap_block_size);
    mp_hdr->refer_count += 1;
    commit_point();
    const u_int32_t ref = ++blk->ref;
    commit_point();
    if (mp_hook) mp_hook->on_taken(to_offset(ptr));
    return ref;
}

u_int32_t class_heap_manager::get_ref(void* ptr) {
    if (!is_block_pointer(ptr)) return 0;
    class_operation_hold hold(*this);
    check_before(ptr);
    return block_at(to_offset(ptr) - c_heap_block_size)->ref;
}

// Reads without the hold or any check, and returns the rounded capacity, not alloc_size. A pointer
// outside the heap gives 0.
u_int32_t class_heap_manager::get_size(const void* ptr) const {
    if (!is_block_pointer(ptr)) return 0;
    return block_at(to_offset(ptr) - c_heap_block_size)->len.key;
}

class_heap_manager::class_operation_hold::class_operation_hold(const class_heap_manager& in_heap)
    : m_heap(in_heap), m_first(in_heap.is_first_taking()), m_locker(in_heap.mp_lock) {
    // lock_state stays 1 for the whole operation. A holder killed inside one leaves it at 1, and
    // repair_after_dead_holder sets it back to 0 only after the rebuild.
    m_heap.recover_if_holder_died(m_first);
    m_heap.mp_hdr->lock_state = 1;
}

// The byte is cleared before m_locker lets the lock go.
class_heap_manager::class_operation_hold::~class_operation_hold() { m_heap.mp_hdr->lock_state = 0; }

// First checks that the block chain steps from c_first_block to exactly m_size through aligned
// headers inside the region; otherwise it returns with nothing changed. It then rebuilds both
// trees and the counters from each block's ref alone.
void class_heap_manager::repair_after_dead_holder() const {
    // The chain must lead from the first block to the segment's end in whole steps.
    u_int64_t pos = c_first_block;
    while (pos < m_size) {
        if (pos + c_heap_block_size > m_size || (pos & (c_mem_align_size - 1)) != 0) return;
        pos += c_heap_block_size + static_cast<u_int64_t>(block_at(pos)->len.key);
    }
    // A walk that overshoots the end means some len.key is not a real length, so nothing is
    // rebuilt from it.
    if (pos != m_size) return;

    const class_heap_space ls = len_space();
    const class_heap_space ps = ptr_space();
    mp_hdr->len = ls.none();
    mp_hdr->ptr = ps.none();
    u_int64_t free_bytes = 0;
    u_int32_t allocated = 0;
    u_int32_t references = 0;
    pos = c_first_block;
    while (pos < m_size) {
        HEAP_BLOCK* blk = block_at(pos);
        if (blk->ref != 0) {
            ++allocated;
            references += blk->ref;
            pos += c_heap_block_size + static_cast<u_int64_t>(blk->len.key);
            continue;
        }
        // A free block takes the free ones after it: a release or a split cut short.
        u_int64_t end = pos + c_heap_block_size + static_cast<u_int64_t>(blk->len.key);
        // Adjacent free blocks are merged into one. For example, free blocks of capacity 40 and
        // 24, back to back, become one of 40+H+24, which covers a merge or split cut short by a
        // death.
        while (end < m_size && block_at(end)->ref == 0)
            end += c_heap_block_size + static_cast<u_int64_t>(block_at(end)->len.key);
        blk->len.key = static_cast<u_int32_t>(end - pos - c_heap_block_size);
        blk->ptr.key = static_cast<u_int32_t>(pos);
        blk->len.left = blk->len.right = 0;
        blk->ptr.left = blk->ptr.right = 0;
        blk->next = blk->prev = 0;
        insert_free(static_cast<offset_t>(pos));
        free_bytes += blk->len.key;
        pos = end;
    }
    // As in normal operation, free is the sum of free capacities, and alloc is the rest of
    // GetMaximumSize().
    mp_hdr->free = static_cast<u_int32_t>(free_bytes);
    mp_hdr->alloc = GetMaximumSize() - mp_hdr->free;
    mp_hdr->alloc_count = allocated;
    mp_hdr->refer_count = references;
    mp_hdr->lock_state = 0;
}

}  // namespace Memory
}  // namespace Pimo
