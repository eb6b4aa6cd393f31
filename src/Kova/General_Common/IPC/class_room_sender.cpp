#include "Kova/General_Common/IPC/class_room_sender.h"

#include <algorithm>
#include <chrono>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace General_Common {
namespace IPC {

using Pimo::OS::vimra_err_t;

vimra_err_t class_room_sender::eproc_try(struct_token& io_token) {
    const vimra_err_t r =
        mp_pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&io_token), mp_pipe->get_waiting_limit());
    if (r != Pimo::OS::c_vimra_success) return r;
    io_token.reset();
    proc_pass_on();  // others may wait for the room this one was woken for
    return r;
}

void class_room_sender::proc_wait(double in_wait_s) {
    mp_pipe->eproc_wait_room(in_wait_s);
    m_waited = true;
}

vimra_err_t class_room_sender::eproc_send(struct_token& io_token, const std::atomic<bool>* pin_abort,
                                          double in_wait_s) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const vimra_err_t r = eproc_try(io_token);
        if (r != Pimo::OS::c_vimra_busy) return r;
        struct_packet* packet = Common::Interface::get_header(io_token);
        if (packet->update_packet_time_and_return_timeout()) return Pimo::OS::c_vimra_timeout;
        if (pin_abort && pin_abort->load()) return Pimo::OS::c_vimra_canceled;
        // Until the reader has taken some, never longer than the retry cadence or the time left.
        double wait_s = std::min(Common::Global::c_room_retry_s, packet->packet_limit_time);
        if (in_wait_s >= 0) {
            const double left_s =
                in_wait_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (left_s <= 0) {
                proc_pass_on();  // the wake this one had is someone else's
                return Pimo::OS::c_vimra_busy;
            }
            wait_s = std::min(wait_s, left_s);
        }
        proc_wait(wait_s);
    }
}

void class_room_sender::proc_pass_on() {
    if (!m_waited) return;
    m_waited = false;
    mp_pipe->proc_pass_room();
}

}  // namespace IPC
}  // namespace General_Common
}  // namespace Kova
