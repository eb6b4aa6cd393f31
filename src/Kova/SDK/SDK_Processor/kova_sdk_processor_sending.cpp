/*
 * Sends tokens into center pipes in three ways: waiting until the pipe has room (with an optional
 * abort flag), waiting at most a given time, or one try whose busy result hands the token to the
 * processor's sender to post later. The token belongs to the pipe on success. On any failure it is
 * freed here, with two exceptions: send_within leaves a busy token with its caller, and
 * send_answer posts a busy token instead.
 */
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <atomic>

#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/General_Common/IPC/class_room_sender.h"
#include "Kova/SDK/Interface/interface_center_manager.h"

// Sending into a center pipe: waiting for its room, or once, with the answer posted when busy.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Interface::safe_free_token;
using Pimo::OS::vimra_err_t;

int kova_sdk_processor::send_force(Common::Interface::interface_kova_pipe* pin_pipe, struct_token& in_token,
                                   const std::atomic<bool>* pin_abort) {
    // The room sender waits for room in the pipe; pin_abort, when set, can end that wait.
    const vimra_err_t r = General_Common::IPC::class_room_sender(pin_pipe).eproc_send(in_token, pin_abort);
    if (r == Pimo::OS::c_vimra_success) return 0;
    safe_free_token(in_token, __FILE__, __LINE__);
    // A canceled wait becomes -1, the same value as the domain overload's missing pipe; other
    // failures keep their vimra code.
    return r == Pimo::OS::c_vimra_canceled ? -1 : r;
}

int kova_sdk_processor::send_within(Common::Interface::interface_kova_pipe* pin_pipe, struct_token& in_token,
                                    double in_wait_s) {
    const vimra_err_t r =
        General_Common::IPC::class_room_sender(pin_pipe).eproc_send(in_token, nullptr, in_wait_s < 0 ? 0.0 : in_wait_s);
    if (r == Pimo::OS::c_vimra_success) return 0;
    // On busy the token is not freed, so the caller can try again.
    if (r != Pimo::OS::c_vimra_busy) safe_free_token(in_token, __FILE__, __LINE__);
    return r;
}

int kova_sdk_processor::send_force(domain_t in_domain, struct_token& in_token, const std::atomic<bool>* pin_abort) {
    Interface::interface_center_manager* centers = Interface::gp_center_manager.load();
    // A missing center manager counts as no pipe.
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
    // The token struct's own bytes go into the pipe, in a single try.
    const vimra_err_t r = pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&in_token), 0);
    // Success clears the caller's token rather than freeing it, since the pipe now holds what it
    // names.
    if (r == Pimo::OS::c_vimra_success) in_token.reset();
    else if (r == Pimo::OS::c_vimra_busy) m_sender.proc_post(in_domain, in_token);
    else safe_free_token(in_token, __FILE__, __LINE__);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
