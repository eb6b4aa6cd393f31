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

constexpr u_int64_t c_no_block = ~static_cast<u_int64_t>(0);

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
void class_heap_manager::walk_check(const void* ptr) const {
    u_int64_t target = c_no_block;
    if (ptr && is_block_pointer(ptr)) target = to_offset(ptr) - c_heap_block_size;
    bool met = false;
    // 64-bit positions: a damaged capacity cannot wrap the walk back, and each step is at least 256.
    u_int64_t pos = c_first_block;
    while (pos < m_size) {
        if (pos + c_heap_block_size > m_size || (pos & 3) != 0) mem_print("is_clean_memory", "not shared memory");
        const HEAP_BLOCK* b = block_at(pos);
        const u_int32_t ref = b->ref;
        const u_int64_t next = pos + c_heap_block_size + static_cast<u_int64_t>(b->len.key);
        // The walk is a chain of dependent reads: start the next header's before checking this block.
        if (next < m_size) __builtin_prefetch(base() + next);
        if (ref != 0) check_allocated(b, pos);
        if (pos == target) {
            met = true;
            if (ref == 0) mem_print_site("this pointer is not allocated memory\n%s", b->str);
        }
        pos = next;
    }
    if (ptr && !met) {
        char where[32];
        std::snprintf(where, sizeof where, "mm(%llu)",
                      static_cast<unsigned long long>(reinterpret_cast<const byte_t*>(ptr) - base()));
        mem_print_site("this pointer is not memory block\n%s", where);
    }
}

void class_heap_manager::compare_trees() const {
    if (VerifyPtrTree() != VerifyLenTree()) mem_print("Memory Tree is not eq!", "kova");
}

bool class_heap_manager::traverse_check(const void* ptr) const {
    walk_check(ptr);
    compare_trees();
    return true;
}

bool class_heap_manager::locked_traverse_check(const void* ptr) const {
    OS::class_locker locker(mp_lock, &mp_hdr->lock_state);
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
    OS::class_locker locker(mp_lock, &mp_hdr->lock_state);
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
