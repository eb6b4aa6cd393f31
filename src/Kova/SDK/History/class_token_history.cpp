/*
 * Keeps the newest packet tokens of one stream, newest at the front, each with its own reference
 * to the packet memory. see copies the newest few into a new letter case, with references of their
 * own, and proc_read_newest copies the first entry's payload out of a letter case.
 */
#include "Kova/SDK/History/class_token_history.h"

#include <cstring>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/SDK/History/struct_letter_case.h"
#include "Pimo/Memory/class_memory_hold.h"

namespace Kova {
namespace SDK {
namespace History {

using Common::Interface::safe_add_ref_mm;

void class_token_history::push(struct_token const& in_token, kova_size_t in_depth) {
    // A packet that would be let go again at once is not taken: nothing would change.
    const bool keep = in_depth != 0;
    const std::size_t kept = m_tokens.size() + (keep ? 1 : 0);
    // Example: 3 held, depth 3, one taken: kept is 4 and trimmed is 1, so one hold covers 2
    // operations. Depth 0 takes nothing and trims everything held.
    const std::size_t trimmed = kept > in_depth ? kept - in_depth : 0;
    // Its references and the releases of the oldest under one hold of the memory.
    Pimo::Memory::class_memory_hold hold(Common::Global::gp_memory, Common::Interface::get_batched(keep + trimmed));
    if (keep) {
        struct_token held = in_token;
        Common::Interface::safe_add_ref_token(held, __FILE__, __LINE__);
        m_tokens.push_front(in_token);
    }
    while (m_tokens.size() > in_depth) {
        Common::Interface::safe_free_token(m_tokens.back(), __FILE__, __LINE__);
        m_tokens.pop_back();
    }
}

// n is min(in_count, size), taken from the front, so index 0 is the newest. The letter case
// belongs to the caller; a kova_history built from it adopts it and frees its references.
letter_case_t class_token_history::see(kova_size_t in_count) const {
    letter_case_t out = new struct_letter_case;
    const std::size_t n = in_count < m_tokens.size() ? in_count : m_tokens.size();
    out->token_vect.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const struct_token& t = m_tokens[i];
        safe_add_ref_mm(t.header_mm, __FILE__, __LINE__);
        safe_add_ref_mm(t.data_mm, __FILE__, __LINE__);
        out->token_vect.push_back(t);
    }
    return out;
}

void class_token_history::clear() {
    // The oldest first.
    while (!m_tokens.empty()) {
        Common::Interface::safe_free_token(m_tokens.back(), __FILE__, __LINE__);
        m_tokens.pop_back();
    }
}

// history adopts the letter case and frees it on return, so in_letter_case must not be used after
// the call. On entry *pin_size is the room in pin_data, on return the bytes copied: a 10-byte
// payload copies 10 bytes into 64 bytes of room, and 4 bytes into 4.
kova_err_t proc_read_newest(letter_case_t in_letter_case, void* pin_data, pksize_t* pin_size) {
    const kova_history history(in_letter_case);
    if (history.empty()) return c_kova_err_empty_history;
    const template_history_elem<void> newest = history[0];
    if (newest.size < *pin_size) *pin_size = newest.size;
    if (*pin_size != 0) std::memcpy(pin_data, newest.p_buffer, *pin_size);
    return c_kova_err_none;
}

}  // namespace History
}  // namespace SDK
}  // namespace Kova
