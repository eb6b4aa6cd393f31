/*
 * Holds received datagram tokens in a fixed array in arrival order, oldest at index 0. keep lets
 * the overflow policy choose between replacing an older token of the same stream and appending,
 * asking it through a view that reports the packet as past every bound; either way the newest ends
 * at the back. find_renewable moves a same-sized held token of the stream to the back, so a newer
 * datagram can be read over it in place.
 */
#include "Kova/Center/INet_Relay/EPoll/class_newest_hold.h"

#include "Kova/Common/Global/class_overflow_policy.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

using Kova::Common::Interface::get_header;
using Kova::Common::Interface::safe_free_token;

namespace {

// The hold as the overflow policy asks it about one offered packet: all of it past the bound.
struct struct_hold_offer {
    const struct_packet& packet;
    const struct_token* tokens;
    std::size_t size;
    std::size_t older;

    // Past the bound already: a value or command replaces its stream's older one anyway.
    bool is_behind() const { return false; }
    bool is_within_bound() const { return false; }
    bool find_older() {
        // Scans newest to oldest, so the match nearest the back wins: with size 3 it tests 2, 1,
        // 0, and with size 0 it tests nothing.
        for (older = size; older-- > 0;) {
            const struct_packet* waiting = get_header(tokens[older]);
            if (waiting->get_overflow_rule() == struct_packet::enum_overflow::newest && waiting->is_same_stream(packet))
                return true;
        }
        return false;
    }
    bool has_room() const { return size < class_newest_hold::c_room; }
    bool find_droppable() const { return false; }
    bool has_room_beyond() const { return false; }
};

}  // namespace

bool class_newest_hold::keep(const struct_token& in_token) {
    struct_hold_offer offer{*get_header(in_token), m_tokens.data(), m_size, 0};
    switch (Common::Global::class_overflow_policy::decide(offer, offer.packet.get_overflow_rule())) {
    case Common::Global::class_overflow_policy::enum_verdict::replace:
        safe_free_token(m_tokens[offer.older], __FILE__, __LINE__);
        // Closing the gap keeps arrival order: with 4 held and older 1, slots 2 and 3 move to 1
        // and 2, the new token takes 3, and m_size stays 4.
        for (std::size_t j = offer.older + 1; j < m_size; ++j) m_tokens[j - 1] = m_tokens[j];
        m_tokens[m_size - 1] = in_token;
        return true;
    case Common::Global::class_overflow_policy::enum_verdict::append:
        m_tokens[m_size++] = in_token;
        return true;
    // Not held: nothing is freed and the token stays the caller's.
    default: return false;
    }
}

struct_token* class_newest_hold::find_renewable(const struct_packet& in_packet) {
    for (std::size_t i = m_size; i-- > 0;) {
        const struct_packet* held = get_header(m_tokens[i]);
        if (held->header.size != in_packet.header.size || !held->is_same_stream(in_packet)) continue;
        // Copied first because the shift overwrites slot i; the returned pointer holds only until
        // the hold next changes.
        const struct_token found = m_tokens[i];
        for (std::size_t j = i + 1; j < m_size; ++j) m_tokens[j - 1] = m_tokens[j];
        m_tokens[m_size - 1] = found;
        return &m_tokens[m_size - 1];
    }
    return nullptr;
}

void class_newest_hold::proc_forget_back() {
    if (m_size == 0) return;
    safe_free_token(m_tokens[--m_size], __FILE__, __LINE__);
}

void class_newest_hold::proc_clear() {
    for (std::size_t i = 0; i < m_size; ++i) safe_free_token(m_tokens[i], __FILE__, __LINE__);
    m_size = 0;
}

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
