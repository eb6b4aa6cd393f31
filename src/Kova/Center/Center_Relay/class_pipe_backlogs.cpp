/*
 * Keeps, for each local process's pipe, the packets it refused as full, and pushes them on when
 * the pipe takes again. proc_keep hands a packet to the pipe's class_pipe_backlog and acts on the
 * offer it gets back. proc_retry and proc_retry_all send from the front until the pipe is busy,
 * answering spent or undeliverable packets through m_answer, and proc_release answers every packet
 * of a closed pipe. m_backlogged and m_pressing sum up all backlogs, so the public checks skip the
 * map when they are zero. Each size change is followed by proc_update_pressure, and
 * proc_mark_behind turns presses that have lasted into fallen behind.
 */
#include "Kova/Center/Center_Relay/class_pipe_backlogs.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/kova_send.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_err.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

using Kova::Common::Global::class_behind_clock;
using Kova::Common::Interface::get_header;
using Kova::Common::Interface::safe_free_token;
using Pimo::IPC::interface_pipe;

namespace {

// How often a backlog is searched for packets whose time is spent (its front is checked at
// every push).
constexpr Pimo::OS::vimra_clock_t c_spent_scan_us = 10000;

}  // namespace

class_pipe_backlogs::class_pipe_backlogs(std::size_t in_capacity, answer_t in_answer)
    : m_capacity(in_capacity),
      m_answer(std::move(in_answer)),
      m_backlogged(0),
      m_pressing(0),
      m_dropped(0),
      m_replaced(0),
      m_refused("packet lost: its process's backlog and the room past it full, and it has no error form") {}

class_pipe_backlogs::~class_pipe_backlogs() {
    // Frees what is still kept without answering the senders; m_backlogged and m_pressing are left
    // as they are, since the object ends.
    for (auto& entry : m_backlogs)
        for (class_pipe_backlog& backlog = *entry.second.queue; !backlog.empty(); backlog.pop_front()) {
            struct_token token = backlog.front();
            safe_free_token(token, __FILE__, __LINE__);
        }
}

bool class_pipe_backlogs::has_kept(interface_pipe* pin_pipe) const {
    // m_backlogged counts the packets of every backlog, so zero answers without a map search.
    if (m_backlogged == 0) return false;
    const auto found = m_backlogs.find(pin_pipe);
    return found != m_backlogs.end() && !found->second.queue->empty();
}

bool class_pipe_backlogs::proc_retry(interface_pipe* pin_pipe) {
    // A pipe that never had a full push has nothing kept, so it counts as done.
    if (m_backlogs.empty()) return true;
    const auto found = m_backlogs.find(pin_pipe);
    return found == m_backlogs.end() || proc_retry(pin_pipe, found->second);
}

void class_pipe_backlogs::proc_retry_all() {
    if (m_backlogged == 0) return;
    // A retry may add backlogs (an error return kept for another pipe): the map takes
    // them without moving the others.
    for (auto& entry : m_backlogs) proc_retry(entry.first, entry.second);
}

bool class_pipe_backlogs::proc_retry(interface_pipe* pin_pipe, struct_backlog& io_backlog) {
    const bool done = proc_push(pin_pipe, io_backlog);
    proc_update_pressure(io_backlog);
    return done;
}

bool class_pipe_backlogs::proc_push(interface_pipe* pin_pipe, struct_backlog& io_backlog) {
    class_pipe_backlog& queue = *io_backlog.queue;
    if (queue.empty()) return true;
    // Spent packets go before any send, so a timed-out packet is answered rather than delivered
    // late.
    proc_answer_spent(io_backlog);
    while (!queue.empty()) {
        struct_token token = queue.front();
        struct_packet* pkt = get_header(token);
        // The front is checked at every send, apart from the throttled scan of the whole backlog.
        if (pkt->update_packet_time_and_return_timeout()) {
            queue.pop_front();
            --m_backlogged;
            m_answer(token, pkt, c_kova_err_remote_timeout);
            continue;
        }
        const Pimo::OS::vimra_err_t r = pin_pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&token), 0);
        // Busy: the pipe is full again and the packet stays at the front, so false tells the
        // caller that packets remain.
        if (r == Pimo::OS::c_vimra_busy) return false;
        queue.pop_front();
        --m_backlogged;
        // The packet is already off the queue; any other failure than busy is answered as
        // object-not-exist.
        if (r != Pimo::OS::c_vimra_success) m_answer(token, pkt, c_kova_err_object_is_not_exist);
        // Once the ring has room again, this backlog's drop run and the refusal run are closed, so
        // their counts are reported.
        if (queue.has_room(0)) {
            io_backlog.dropped.proc_end_run(__FILE__, __LINE__);
            m_refused.proc_end_run(__FILE__, __LINE__);
        }
    }
    return true;
}

void class_pipe_backlogs::proc_answer_spent(struct_backlog& io_backlog) {
    const Pimo::OS::vimra_clock_t now = Pimo::OS::vimra_cpu_clock();
    // This runs at most once per c_spent_scan_us per backlog. For example, with scanned_us at 5000
    // and now at 12000, the difference is 7000, which is under 10000, so there is no scan.
    if (now - io_backlog.scanned_us < c_spent_scan_us) return;
    io_backlog.scanned_us = now;
    // The spent ones leave first, wherever they wait; their returns go out once the backlog is
    // consistent again, since a return may be kept in this very backlog.
    std::vector<struct_token> spent;
    io_backlog.queue->proc_take_if(
        [](const struct_token& in_token) { return get_header(in_token)->update_packet_time_and_return_timeout(); },
        [&spent](const struct_token& in_token) { spent.push_back(in_token); });
    // The count drops before the answers go out, because an answer may be kept again through
    // proc_keep and raise it.
    m_backlogged -= spent.size();
    for (struct_token& t : spent) m_answer(t, get_header(t), c_kova_err_remote_timeout);
}

void class_pipe_backlogs::proc_keep(interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt) {
    // operator[] creates the entry at a pipe's first full push; the ring is made lazily below with
    // m_capacity slots.
    struct_backlog& backlog = m_backlogs[pin_pipe];
    if (!backlog.queue) backlog.queue.reset(new class_pipe_backlog(Common::Global::get_process_share(), m_capacity));
    // Past the ring waits what nobody would hear the loss of: a control packet, the end of a
    // relation (a kept packet without an error form).
    const struct_packet::enum_overflow rule = pin_pkt->get_overflow_rule();
    // Only keep-rule packets without an error form may wait in the room past the ring.
    const bool past_ring = rule == struct_packet::enum_overflow::keep && !pin_pkt->has_error_form();
    struct_token out;
    // The last argument tells the queue whether this backlog has fallen behind.
    const class_pipe_backlog::enum_offer offer = backlog.queue->proc_offer(
        in_token, rule, past_ring, pin_pkt->get_held_bytes(),
        [pin_pkt](const struct_token& in_waiting) { return get_header(in_waiting)->is_same_stream(*pin_pkt); },
        &out, backlog.pressure.get_state() == class_behind_clock::enum_state::behind);
    // Only append adds a packet. A replace or evict swaps one for one, and a drop or refuse adds
    // none.
    if (offer == class_pipe_backlog::enum_offer::append) ++m_backlogged;
    // Pressure is updated before any free or answer, so a re-entrant keep sees the current state.
    proc_update_pressure(backlog);
    switch (offer) {
        case class_pipe_backlog::enum_offer::append:
            // The backlog holds the token now, so the caller's handle is cleared.
            in_token.reset();
            return;
        case class_pipe_backlog::enum_offer::replace:
            ++m_replaced;
            safe_free_token(out, __FILE__, __LINE__);
            in_token.reset();
            return;
        case class_pipe_backlog::enum_offer::evict:
            // The evicted older packet counts as a drop and is freed; the new one takes its place.
            proc_count_drop(backlog, out);
            safe_free_token(out, __FILE__, __LINE__);
            in_token.reset();
            return;
        case class_pipe_backlog::enum_offer::drop:
            proc_count_drop(backlog, in_token);
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        case class_pipe_backlog::enum_offer::refuse:
            // Answered with busy node; what has no answer is lost, and counted.
            if (!pin_pkt->has_error_form()) m_refused.proc_count(in_token, __FILE__, __LINE__);
            m_answer(in_token, pin_pkt, c_kova_err_busy_node);
            return;
    }
}

void class_pipe_backlogs::proc_count_drop(struct_backlog& io_backlog, const struct_token& in_token) {
    ++m_dropped;
    io_backlog.dropped.proc_count(in_token, __FILE__, __LINE__);
}

void class_pipe_backlogs::proc_release(interface_pipe* pin_pipe) {
    const auto found = m_backlogs.find(pin_pipe);
    if (found == m_backlogs.end()) return;
    // Out of the map first: the returns below may be kept for this very pipe's next backlog.
    const std::unique_ptr<class_pipe_backlog> queue = std::move(found->second.queue);
    // A pressing backlog leaves the count; a behind one was already taken out in proc_mark_behind.
    if (found->second.pressure.is_pressing()) --m_pressing;
    found->second.dropped.proc_end_run(__FILE__, __LINE__);
    m_backlogs.erase(found);
    m_refused.proc_end_run(__FILE__, __LINE__);
    for (class_pipe_backlog& backlog = *queue; !backlog.empty(); backlog.pop_front()) {
        struct_token token = backlog.front();
        --m_backlogged;
        m_answer(token, get_header(token), c_kova_err_object_is_not_exist);
    }
}

void class_pipe_backlogs::proc_update_pressure(struct_backlog& io_backlog) {
    // proc_above returns true only when a press begins, so m_pressing is raised once per press.
    if (io_backlog.queue->is_above_mark()) {
        if (io_backlog.pressure.proc_above(class_behind_clock::clock_t::now())) ++m_pressing;
        io_backlog.pressure.proc_follow_oldest(io_backlog.queue->get_oldest_kept_at());
    } else if (io_backlog.pressure.proc_clear() == class_behind_clock::enum_state::pressing) {
        --m_pressing;
    }
}

void class_pipe_backlogs::proc_mark_behind(double* pout_wait_s) {
    // With nothing pressing, the wait reported is the full c_behind_s.
    if (pout_wait_s) *pout_wait_s = Common::Global::c_behind_s;
    if (m_pressing == 0) return;
    const class_behind_clock::clock_t::time_point now = class_behind_clock::clock_t::now();
    for (auto& entry : m_backlogs) {
        struct_backlog& b = entry.second;
        // True when this press has lasted c_behind_s. Otherwise a still-pressing backlog lowers
        // the wait to the time until it falls behind.
        if (b.pressure.proc_mark_behind(now)) {
            --m_pressing;
            Common::Global::kova_debug_send('C', struct_token(), __FILE__, __LINE__,
                                            "a process falls behind: %zu packets wait for it, they press no longer",
                                            b.queue->size());
        } else if (b.pressure.is_pressing() && pout_wait_s) {
            *pout_wait_s = std::min(*pout_wait_s, std::chrono::duration<double>(b.pressure.get_behind_at() - now).count());
        }
    }
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
