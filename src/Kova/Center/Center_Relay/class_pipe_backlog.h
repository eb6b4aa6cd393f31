// The packets waiting for one local process's pipe that was full when they came, in their
// order of arrival. The center thread alone uses it: it pushes them on whenever the pipe
// takes again (after each packet it routes, and on the wake the process sends when its
// pipe has drained to half), instead of spinning on the full pipe, so one stalled process
// stalls nobody else.
//
// It is bounded twice: by count (its capacity, c_backlog_capacity unless a test asks for a
// smaller one, a fixed ring taken at its creation, so that keeping a packet allocates nothing)
// and by the bytes of packet memory its packets hold (the share of one process). Beyond a bound
// a packet fares by the overflow policy (class_overflow_policy): an event is dropped, a value or
// command replaces the older one of its stream, and what is kept goes past the byte bound while
// the ring has room; with the ring full it takes the place of the oldest droppable packet, and
// with none it is refused (the caller answers it with busy node, or drops and counts one that
// has no answer).
// Packets whose loss nobody would hear of are the exception: control packets (the center's
// answers to an object's request, its link reports, the news of a stub's life) and the ends
// of relations (disconnects, shutdowns, cancels, rejects, error returns). Nobody sends one
// again, so one turned away would leave a proxy not live, or a subscription held, for good,
// and a process that makes thousands of objects before it reads its pipe is owed as many.
// They wait behind the full ring in an overflow that grows as needed, up to
// c_overflow_capacity (one for every object id of a domain). Nothing else enters the ring
// while the overflow holds packets, so the order stays; it moves up as the ring drains.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "Kova/Common/Global/class_behind_clock.h"
#include "Kova/Common/Global/class_overflow_policy.h"
#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Kova/General_Common/Memory/class_host_waiting.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

class class_pipe_backlog {
public:
    static constexpr std::size_t c_overflow_capacity = Common::Global::c_backlog_overflow_capacity;
    typedef struct_packet::enum_overflow enum_rule;
    // What became of an offered packet; replace and evict hand the packet taken out to the caller.
    typedef Common::Global::class_overflow_policy::enum_verdict enum_offer;
    typedef Common::Global::class_behind_clock::clock_t clock_t;

    // in_byte_bound 0: no byte bound. in_capacity: the ring's places (1 at least). in_soft_count:
    // the packets above which it is above its mark.
    explicit class_pipe_backlog(std::size_t in_byte_bound,
                                std::size_t in_capacity = Common::Global::c_backlog_capacity,
                                std::size_t in_soft_count = Common::Global::c_backlog_soft_count);
    class_pipe_backlog(const class_pipe_backlog&) = delete;
    class_pipe_backlog& operator=(const class_pipe_backlog&) = delete;

    bool empty() const { return m_size == 0; }
    // The ring's packets and the overflow's.
    std::size_t size() const { return m_size + m_overflow.size(); }
    std::size_t bytes() const { return m_bytes; }
    std::size_t byte_bound() const { return m_byte_bound; }
    std::size_t capacity() const { return m_capacity; }
    // Above its mark: more than its soft count of packets, or more than its byte bound over
    // c_mark_divisor. Such a queue presses on its senders (class_behind_clock).
    bool is_above_mark() const {
        return size() > m_soft_count ||
               (m_byte_bound != 0 && m_bytes > m_byte_bound / Common::Global::c_mark_divisor);
    }
    // When the packet at its front was kept (time_point::max() when empty): its process reads
    // from its pipe no faster than this packet waits, which tells a stalled process from one
    // that drains, only slower than it is sent.
    clock_t::time_point get_oldest_kept_at() const;
    // Both bounds hold with room for in_bytes more, and nothing waits past the ring.
    bool has_room(std::size_t in_bytes) const {
        return m_size < m_capacity && m_overflow.empty() && (m_byte_bound == 0 || m_bytes + in_bytes <= m_byte_bound);
    }

    // Offers in_token, whose blocks hold in_bytes, by its rule; in_past_ring: a packet whose
    // loss nobody would hear of, which may wait past the ring. in_same(token) tells whether a
    // waiting token is of the offered one's stream (asked only for the newest rule). The packet
    // taken out for a replace or an evict goes to *pout_out.
    // in_behind: its process has fallen behind, and the backlog grows only while the host's count
    // of what waits (class_host_waiting) has room.
    template <typename same_t>
    enum_offer proc_offer(const struct_token& in_token, enum_rule in_rule, bool in_past_ring, std::size_t in_bytes,
                          same_t in_same, struct_token* pout_out, bool in_behind = false) {
        template_offer<same_t> offer(*this, in_past_ring, in_bytes, in_same, in_behind);
        const enum_offer verdict = Common::Global::class_overflow_policy::decide(offer, in_rule);
        if (verdict == enum_offer::drop || verdict == enum_offer::refuse) return verdict;
        if (verdict != enum_offer::append) *pout_out = offer.take_found();
        push_back(in_token, in_rule, in_bytes);
        return verdict;
    }

    const struct_token& front() const { return at(0).token; }
    void pop_front();
    // Copies up to in_max tokens from the front into pout_tokens, in order; how many.
    std::size_t copy_front(struct_token* pout_tokens, std::size_t in_max) const;
    // Drops the in_count front tokens (copied out before).
    void pop_front(std::size_t in_count);
    // Takes out every token for which in_take is true, keeping the order of the rest, and
    // hands each to in_taken; the number taken.
    template <typename take_t, typename taken_t>
    std::size_t proc_take_if(take_t in_take, taken_t in_taken) {
        std::size_t kept = 0, taken = 0;
        for (std::size_t i = 0; i < m_size; ++i) {
            const struct_slot s = at(i);
            if (in_take(s.token)) {
                proc_uncount(s);
                in_taken(s.token);
                ++taken;
            } else {
                at(kept++) = s;
            }
        }
        m_size = kept;
        for (auto it = m_overflow.begin(); it != m_overflow.end();) {
            if (!in_take(it->token)) {
                ++it;
                continue;
            }
            proc_uncount(*it);
            in_taken(it->token);
            ++taken;
            it = m_overflow.erase(it);
        }
        proc_move_up();
        return taken;
    }

private:
    struct struct_slot {
        struct_token token;
        std::uint32_t bytes;
        enum_rule rule;
        clock_t::time_point kept_at;
    };

    // The backlog as the overflow policy asks it about one offered packet.
    template <typename same_t>
    class template_offer {
    public:
        template_offer(class_pipe_backlog& in_backlog, bool in_past_ring, std::size_t in_bytes, same_t in_same,
                       bool in_behind)
            : m_backlog(in_backlog), m_past_ring(in_past_ring), m_bytes(in_bytes), m_same(in_same),
              m_behind(in_behind), m_in_overflow(false), m_at(0) {}
        // The backlog keeps every stream of its process in one order, so the age of its oldest
        // packet tells how fast the process takes from its pipe, not how slow a callback is: a
        // process merely slowed (a loaded host) keeps a burst whole here, while a slow reader is
        // put on the newest by its own serial queues (class_queue_admission).
        bool is_behind() const { return false; }
        bool is_within_bound() const {
            return m_backlog.has_room(m_bytes) && (!m_behind || General_Common::Memory::has_waiting_room(m_bytes));
        }
        bool find_older() {
            const std::deque<struct_slot>& overflow = m_backlog.m_overflow;
            for (std::size_t i = overflow.size(); i-- > 0;)
                if (is_older(overflow[i])) return found(true, i);
            for (std::size_t i = m_backlog.m_size; i-- > 0;)
                if (is_older(m_backlog.at(i))) return found(false, i);
            return false;
        }
        // Past the byte bound only.
        bool has_room() const { return m_backlog.m_size < m_backlog.m_capacity && m_backlog.m_overflow.empty(); }
        bool find_droppable() {
            for (std::size_t i = 0; m_backlog.m_overflow.empty() && i < m_backlog.m_size; ++i)
                if (m_backlog.at(i).rule == enum_rule::drop) return found(false, i);
            return false;
        }
        bool has_room_beyond() const { return m_past_ring && m_backlog.m_overflow.size() < c_overflow_capacity; }
        // Takes the packet found out, keeping the order of the rest.
        struct_token take_found() {
            if (!m_in_overflow) {
                const struct_token token = m_backlog.at(m_at).token;
                m_backlog.erase(m_at);
                return token;
            }
            std::deque<struct_slot>& overflow = m_backlog.m_overflow;
            const struct_token token = overflow[m_at].token;
            m_backlog.proc_uncount(overflow[m_at]);
            overflow.erase(overflow.begin() + static_cast<std::ptrdiff_t>(m_at));
            return token;
        }

    private:
        bool is_older(const struct_slot& in_slot) { return in_slot.rule == enum_rule::newest && m_same(in_slot.token); }
        bool found(bool in_overflow, std::size_t in_at) {
            m_in_overflow = in_overflow;
            m_at = in_at;
            return true;
        }

        class_pipe_backlog& m_backlog;
        const bool m_past_ring;
        const std::size_t m_bytes;
        same_t m_same;
        const bool m_behind;
        bool m_in_overflow;
        std::size_t m_at;
    };

    struct_slot& at(std::size_t in_offset) { return m_slots[(m_head + in_offset) % m_capacity]; }
    const struct_slot& at(std::size_t in_offset) const { return m_slots[(m_head + in_offset) % m_capacity]; }
    // At the back: of the ring, or of the overflow when the ring is full or the overflow
    // holds packets already.
    void push_back(const struct_token& in_token, enum_rule in_rule, std::size_t in_bytes);
    // A slot leaves: its bytes off the backlog's and the host's counts (class_host_waiting).
    void proc_uncount(const struct_slot& in_slot);
    // Closes the gap of slot in_offset, keeping the order.
    void erase(std::size_t in_offset);
    // The overflow's front into the ring while it has room.
    void proc_move_up();

    const std::size_t m_capacity;
    std::unique_ptr<struct_slot[]> m_slots;
    std::size_t m_head;
    std::size_t m_size;
    std::deque<struct_slot> m_overflow;  // behind the ring: packets past it, and values that came after them
    std::size_t m_bytes;
    const std::size_t m_byte_bound;
    const std::size_t m_soft_count;
};

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
