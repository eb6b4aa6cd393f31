/*
 * Keeps the last sent token of each posted stream in a fixed array whose order carries no meaning,
 * since proc_forget fills a freed slot with the last entry. proc_sent takes ownership of every
 * sent token and either keeps or frees it. proc_resend_due sends due entries again with a doubling
 * gap, and get_wait_ms gives the send thread its wait. proc_forget_sender drops a sender's entries
 * when an end mark arrives.
 */
#include "Kova/Center/INet_Relay/EPoll/class_udp_resend.h"

#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

using Kova::Common::Interface::safe_free_token;

namespace {

// Seconds become whole milliseconds; the cast truncates any fraction.
constexpr class_udp_resend::clock_t c_quiet_ms =
    static_cast<class_udp_resend::clock_t>(Common::Global::c_udp_resend_quiet_s * 1000.0);

}  // namespace

bool class_udp_resend::is_same(const struct_packet& in_a, const struct_packet& in_b) {
    // The interface counts too, so one value leaving by two interfaces keeps two entries.
    return in_a.is_same_stream(in_b) && in_a.mct_if == in_b.mct_if;
}

bool class_udp_resend::is_resent(const struct_packet& in_packet) {
    const msg_type_t type = in_packet.header.type;
    // A post carries no time limit; a tick its period.
    return (type == c_mt_information_udp || type == c_mt_command_udp) && in_packet.header.limit.is_infinite();
}

bool class_udp_resend::is_end_mark(const struct_token& in_token) {
    return !in_token.has_data() && in_token.get_header_packet()->header.size > c_udp_size_limit;
}

void class_udp_resend::proc_forget_sender(const struct_packet& in_packet) {
    for (std::size_t i = 0; i < m_size;) {
        const struct_packet& kept = *m_kept[i].token.get_header_packet();
        const bool same = kept.header.type == in_packet.header.type && kept.header.code == in_packet.header.code &&
                          kept.src_ip == in_packet.src_ip && kept.header.sport == in_packet.header.sport &&
                          kept.header.sid == in_packet.header.sid;
        // Matching ignores destination and interface, so every entry of that sender goes. i stays
        // put after proc_forget, because the last entry now fills slot i.
        if (same)
            proc_forget(i);
        else
            ++i;
    }
}

void class_udp_resend::proc_sent(const struct_token& in_token, clock_t in_now) {
    const struct_packet& sent = *in_token.get_header_packet();
    if (!is_resent(sent)) {
        struct_token t = in_token;
        safe_free_token(t, __FILE__, __LINE__);
        return;
    }
    std::size_t i = 0;
    while (i < m_size && !is_same(*m_kept[i].token.get_header_packet(), sent)) ++i;
    if (i == m_size) {
        if (m_size == c_room) {  // one stream more than there is room for: sent once
            struct_token t = in_token;
            safe_free_token(t, __FILE__, __LINE__);
            return;
        }
        ++m_size;
    } else {
        safe_free_token(m_kept[i].token, __FILE__, __LINE__);
    }
    // A fresh schedule: with a quiet of 1000 ms and three resends, it is sent again at about
    // +1000, +3000 and +7000, then freed.
    m_kept[i] = struct_kept{in_token, in_now + c_quiet_ms, c_quiet_ms, Common::Global::c_udp_resends};
}

int class_udp_resend::get_wait_ms(clock_t in_now) const {
    if (m_size == 0) return -1;
    clock_t first = m_kept[0].due;
    for (std::size_t i = 1; i < m_size; ++i)
        if (m_kept[i].due < first) first = m_kept[i].due;
    // An overdue entry gives 0, so the caller does not block.
    return first <= in_now ? 0 : static_cast<int>(first - in_now);
}

void class_udp_resend::proc_forget(std::size_t in_index) {
    safe_free_token(m_kept[in_index].token, __FILE__, __LINE__);
    m_kept[in_index] = m_kept[--m_size];
}

void class_udp_resend::proc_clear() {
    for (std::size_t i = 0; i < m_size; ++i) safe_free_token(m_kept[i].token, __FILE__, __LINE__);
    m_size = 0;
}

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
