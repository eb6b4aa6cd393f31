// Delivered packets whose releases are made together: for each, the check its delivery owes
// (class_owed_check), then its release, all under one hold of the memory's lock. Each operation
// on the memory walks it whole; a packet's two blocks go as one release, under one hold the walk
// after one release is the walk before the next, and a packet's owed check joins the walk after
// the packet before it, so k packets take k + 1 walks and one taking of the lock, where each
// alone takes two walks and a taking.
//
// A drainer's, on its stack: it takes the packets it delivers, and releases them once it holds
// c_capacity, when it is told not to hold them back, or when it is done (proc_release, or the
// end of the scope), never under a lock of its own queue, which the listeners queue under. A
// longer hold of the lock keeps the other processes waiting longer, so a drainer holds back only
// while another thread of its process waits for the lock (is_worth_holding_back): that thread's
// own taking comes between, and the process takes the lock once less.
#pragma once

#include <cstddef>

#include "Kova/Common/Interface/class_owed_check.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Pimo/Memory/memory_typedef.h"

namespace Kova {
namespace Common {
namespace Interface {

class class_delivered_releases {
public:
    // Packets held back at most: a drainer's blocks wait for their release no longer than this
    // many callbacks, and a hold of the lock lasts c_capacity + 1 walks.
    static constexpr std::size_t c_capacity = 2;

    // in_file, in_line: the site the releases are recorded at.
    class_delivered_releases(const char* in_file, int in_line) : mp_file(in_file), m_line(in_line) {}
    ~class_delivered_releases() { proc_release(); }
    class_delivered_releases(const class_delivered_releases&) = delete;
    class_delivered_releases& operator=(const class_delivered_releases&) = delete;

    // Takes io_token's blocks (io_token is left empty) and the check io_owed's scope took for
    // them; released at once unless in_hold_back, or when that makes c_capacity packets.
    void proc_add(struct_token& io_token, class_owed_check& io_owed, bool in_hold_back = is_worth_holding_back());
    // Every packet taken: its check, then its release.
    void proc_release();

    // True while another thread of this process waits for the memory's lock.
    static bool is_worth_holding_back();

private:
    struct struct_delivered {
        struct_token token;
        Pimo::Memory::mm_t owed = 0;
    };

    struct_delivered m_delivered[c_capacity];
    std::size_t m_count = 0;
    const char* const mp_file;
    const int m_line;
};

}  // namespace Interface
}  // namespace Common
}  // namespace Kova
