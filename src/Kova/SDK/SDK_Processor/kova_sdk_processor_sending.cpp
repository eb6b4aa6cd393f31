#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <algorithm>
#include <atomic>
#include <chrono>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/SDK/Interface/interface_center_manager.h"

// Sending into a center pipe: waiting for its room, or once, with the answer posted when busy.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Interface::get_header;
using Common::Interface::safe_free_token;
using Pimo::OS::vimra_err_t;

int kova_sdk_processor::send_force(Common::Interface::interface_kova_pipe* pin_pipe, struct_token& in_token,
                                   const std::atomic<bool>* pin_abort) {
    return send_waiting(pin_pipe, in_token, pin_abort, -1.0);
}

int kova_sdk_processor::send_within(Common::Interface::interface_kova_pipe* pin_pipe, struct_token& in_token,
                                    double in_wait_s) {
    return send_waiting(pin_pipe, in_token, nullptr, in_wait_s < 0 ? 0.0 : in_wait_s);
}

int kova_sdk_processor::send_waiting(Common::Interface::interface_kova_pipe* pin_pipe, struct_token& in_token,
                                     const std::atomic<bool>* pin_abort, double in_wait_s) {
    bool waited = false;
    const auto start = std::chrono::steady_clock::now();
    const size_t waiting_limit = pin_pipe->get_waiting_limit();
    for (;;) {
        // Within the waiting senders' share: the last places are for single tries.
        const vimra_err_t r = pin_pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&in_token), waiting_limit);
        if (r == Pimo::OS::c_vimra_success) {
            in_token.reset();
            // Others may wait for the room this one was woken for.
            if (waited) pin_pipe->proc_pass_room();
            return 0;
        }
        if (r != Pimo::OS::c_vimra_busy) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return r;
        }
        struct_packet* packet = get_header(in_token);
        if (packet->update_packet_time_and_return_timeout()) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return Pimo::OS::c_vimra_timeout;
        }
        if (pin_abort && pin_abort->load()) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return -1;
        }
        // Until the center has taken some, never longer than the retry cadence or the time left.
        double wait_s = std::min(Common::Global::c_room_retry_s, packet->packet_limit_time);
        if (in_wait_s >= 0) {
            const double left_s =
                in_wait_s - std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (left_s <= 0) {
                if (waited) pin_pipe->proc_pass_room();  // the wake this one had is someone else's
                return Pimo::OS::c_vimra_busy;
            }
            wait_s = std::min(wait_s, left_s);
        }
        pin_pipe->eproc_wait_room(wait_s);
        waited = true;
    }
}

int kova_sdk_processor::send_force(domain_t in_domain, struct_token& in_token, const std::atomic<bool>* pin_abort) {
    Interface::interface_center_manager* centers = Interface::gp_center_manager.load();
    Pimo::IPC::interface_pipe* pipe = centers ? centers->find_center_pipe(in_domain) : nullptr;
    if (pipe == nullptr) {
        safe_free_token(in_token, __FILE__, __LINE__);
        return -1;
    }
    return send_force(pipe, in_token, pin_abort);
}

void kova_sdk_processor::send_answer(domain_t in_domain, struct_token& in_token) {
    Interface::interface_center_manager* centers = Interface::gp_center_manager.load();
    // A domain this process has no center pipe of is none of its business: nothing to answer.
    Pimo::IPC::interface_pipe* pipe = centers ? centers->find_center_pipe(in_domain) : nullptr;
    if (pipe == nullptr) {
        safe_free_token(in_token, __FILE__, __LINE__);
        return;
    }
    const vimra_err_t r = pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&in_token), 0);
    if (r == Pimo::OS::c_vimra_success) in_token.reset();
    else if (r == Pimo::OS::c_vimra_busy) m_sender.proc_post(in_domain, in_token);
    else safe_free_token(in_token, __FILE__, __LINE__);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
