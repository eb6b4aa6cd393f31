// Posted values and commands that this center sent as datagrams, the last of each stream, kept
// to be sent once more when their stream has gone quiet. The wire may lose any datagram and a
// poster sends each post once: were the last of a burst lost, its receivers would stay on an
// older value until the next post, and nobody could tell the poster. Sent again, a datagram
// carries its own number, by which a receiver that holds it already does not take it twice.
// Only posts are kept: a sender on a timer sends its current one every period anyway.
//
// A stream's last is sent again after c_udp_resend_quiet_s without a newer one, then after twice
// that, c_udp_resends times in all, and then let go; a newer one that leaves by TCP ends it at
// once (is_end_mark). Its room is fixed (c_room streams), so keeping allocates nothing; a stream
// beyond it is not kept (its posts are sent once, as without this). The UDP send thread alone
// uses it.
#pragma once

#include <array>
#include <cstddef>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Pimo/OS/Linux/vimra_time.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

class class_udp_resend {
public:
    typedef Pimo::OS::vimra_clock_t clock_t;  // milliseconds
    static constexpr std::size_t c_room = Common::Global::c_udp_resend_streams;

    class_udp_resend() : m_size(0) {}
    ~class_udp_resend() { proc_clear(); }
    class_udp_resend(const class_udp_resend&) = delete;
    class_udp_resend& operator=(const class_udp_resend&) = delete;

    // A packet of this kind is kept once sent: a value or command sent on each post.
    static bool is_resent(const struct_packet& in_packet);
    // The two are of one stream: one sender's values or commands to one destination, by one
    // interface (a value leaves by each interface its subscribers came through).
    static bool is_same(const struct_packet& in_a, const struct_packet& in_b);
    // A header without its payload that the relay hands over in the stream's order when the
    // sender's newer value or command leaves by TCP (too large for a datagram): it is not sent,
    // and what is kept of that sender is let go (proc_forget_sender), sent again no more.
    static bool is_end_mark(const struct_token& in_token);
    void proc_forget_sender(const struct_packet& in_packet);
    // in_token left at in_now and is the caller's no more: kept as its stream's last (an older
    // one of the stream freed), or freed.
    void proc_sent(const struct_token& in_token, clock_t in_now);
    // Milliseconds from in_now until the next one is due (0: now); -1 when none is kept.
    int get_wait_ms(clock_t in_now) const;
    // Sends again by in_send(token) (which sends its bytes and keeps nothing) each one due at
    // in_now; one whose stream has a newer one waiting to leave (in_is_waiting(packet)) is freed
    // instead, since that one takes its place once sent; so is one sent for the last time.
    template <typename send_t, typename waiting_t>
    void proc_resend_due(clock_t in_now, send_t in_send, waiting_t in_is_waiting) {
        for (std::size_t i = 0; i < m_size;) {
            struct_kept& k = m_kept[i];
            if (k.due > in_now) {
                ++i;
                continue;
            }
            const bool waiting = in_is_waiting(*k.token.get_header_packet());
            if (!waiting) in_send(k.token);
            if (waiting || --k.left == 0) {
                proc_forget(i);
                continue;
            }
            k.gap *= 2;
            k.due = in_now + k.gap;
            ++i;
        }
    }
    std::size_t size() const { return m_size; }
    // Frees every kept token.
    void proc_clear();

private:
    struct struct_kept {
        struct_token token;
        clock_t due;    // when it is sent again
        clock_t gap;    // the quiet before that
        unsigned left;  // times it is still sent again
    };
    void proc_forget(std::size_t in_index);

    std::array<struct_kept, c_room> m_kept;
    std::size_t m_size;
};

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
