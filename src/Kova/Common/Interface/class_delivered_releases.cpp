/*
 * Collects delivered tokens together with their owed checks, then runs all the checks and frees
 * under one hold of the memory lock.
 */
#include "Kova/Common/Interface/class_delivered_releases.h"

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Pimo/Memory/class_memory_hold.h"

namespace Kova {
namespace Common {
namespace Interface {

using Global::gp_memory;

void class_delivered_releases::proc_add(struct_token& io_token, class_owed_check& io_owed, bool in_hold_back) {
    // No bound check is needed here: the release at c_capacity below empties the array before
    // another add could overrun it.
    struct_delivered& d = m_delivered[m_count++];
    d.token = io_token;
    // Reset so that the caller no longer owns the blocks; they are freed only here.
    io_token.reset();
    d.owed = io_owed.proc_take();
    if (m_count == c_capacity || !in_hold_back) proc_release();
}

bool class_delivered_releases::is_worth_holding_back() { return gp_memory != nullptr && gp_memory->is_lock_wanted(); }

void class_delivered_releases::proc_release() {
    if (m_count == 0) return;
    std::size_t operations = 0;
    // Counts one memory operation for each owed check, header block and data block. Example: two
    // full tokens and one owed check give 5.
    for (std::size_t i = 0; i < m_count; ++i)
        operations += (m_delivered[i].owed != 0) + m_delivered[i].token.has_header() + m_delivered[i].token.has_data();
    Pimo::Memory::class_memory_hold hold(gp_memory, get_batched(operations));
    for (std::size_t i = 0; i < m_count; ++i) {
        struct_delivered& d = m_delivered[i];
        if (d.token.has_header() || d.token.has_data())
            safe_free_token(d.token, mp_file, m_line, d.owed);
        else if (d.owed != 0 && gp_memory != nullptr)
            gp_memory->traverse_check_kept(d.owed);
        d.owed = 0;
    }
    m_count = 0;
}

}  // namespace Interface
}  // namespace Common
}  // namespace Kova
