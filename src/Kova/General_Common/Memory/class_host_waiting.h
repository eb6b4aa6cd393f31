// What waits in the packet memory for the processes of the host, counted together, so that
// processes that have fallen behind hold at most c_host_waiting_divisor of the memory (and
// c_host_waiting_count packets) between them however many they are.
//
// Design. The count lives in a named segment of its own (the memory's name and c_name_suffix), which every center and
// application maps beside the packet memory and makes if it is not there yet: a total of bytes
// and packets, and one place per process that charges, holding that process's part. Each side
// charges what it keeps itself, since a stopped reader changes nothing: a center what its
// backlogs keep for the processes whose pipes are full, an application the one-way packets
// waiting in its serial queues. Each gives back what it charged when the packet leaves, and
// whatever it still charges when it ends in order. A process that ends otherwise leaves its part
// behind: whoever finds the total at its limit gives back the parts of the processes that are
// gone (at most every c_sweep_s), so a killed one costs the others nothing for long.
//
// The segment is shared with every process of the host and is read as hostile: a count that
// does not fit is taken as the limit reached, which only makes the queues of processes that are
// behind keep less. Without the segment (it could not be made, or every place is taken) nothing
// is counted, and each queue keeps only its own bounds.
//
// Threads: any thread charges (atomic adds on the segment); the opening and the closing are the
// memory's (class_kova_memory), before and after the threads that charge. The segment is named
// after the packet memory's, and stays when the processes go (a few pages).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Kova {
namespace General_Common {
namespace Memory {

class class_host_waiting {
public:
    // Added to the packet memory's name.
    static const char* const c_name_suffix;  // "_waiting"
    // Processes that may charge at once.
    static constexpr std::uint32_t c_places = 1024;
    // How often the parts of processes that are gone are looked for, at most, in seconds.
    static constexpr double c_sweep_s = 0.1;

    // in_name: the segment's name.
    explicit class_host_waiting(const std::string& in_name);
    ~class_host_waiting();
    class_host_waiting(const class_host_waiting&) = delete;
    class_host_waiting& operator=(const class_host_waiting&) = delete;

    // Maps the segment (made if missing) and takes this process's place there; the limit is a
    // part of in_memory_bytes. False when it cannot: nothing is counted then.
    bool eproc_open(std::size_t in_memory_bytes);
    // Gives back what this process still charges and leaves its place; the mapping stays.
    void proc_close();
    bool is_open() const { return mp_place.load(std::memory_order_acquire) != nullptr; }

    // in_packets packets of in_bytes in all begin (positive) or end (negative) to wait.
    void proc_charge(std::int64_t in_bytes, std::int64_t in_packets);
    // A packet of in_bytes more keeps the total within the limits (always, when not open).
    bool has_room(std::size_t in_bytes);

    // The host's totals as the segment tells them.
    std::uint64_t get_bytes() const;
    std::uint64_t get_packets() const;

private:
    struct struct_place;
    struct struct_record;

    // Gives back the parts of the processes that are gone; at most every c_sweep_s.
    void proc_sweep();
    // Takes a place's part (its pid made -1 by the caller) off the total and frees it.
    void proc_give_back(struct_place& io_place);

    const std::string m_name;
    struct_record* mp_record;                // the mapping, made once
    std::atomic<struct_place*> mp_place;     // this process's place; null: not counting
    std::size_t m_limit_bytes;
    std::atomic<std::int64_t> m_swept_ns;    // when the parts of processes gone were last looked for
};

// This process's charges, to the count its memory keeps open (Common::Global::gp_host_waiting):
// nothing without one.
void proc_charge_waiting(std::int64_t in_bytes, std::int64_t in_packets);
// Room for a packet of in_bytes more: always without a count.
bool has_waiting_room(std::size_t in_bytes);

}  // namespace Memory
}  // namespace General_Common
}  // namespace Kova
