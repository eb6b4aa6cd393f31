// Sending a token into a packet pipe whose last places are kept for single tries (the center
// pipe): within the share of the senders that wait (get_waiting_limit), and, refused as full,
// waiting for the room that the pipe's reader announces. That wake goes to one waiting sender,
// so one that waited passes it on once its push is taken, or once its own bound on the wait runs
// out: no other waiting sender misses the room. One that gives up for another reason passes
// nothing: the pipe is full again, and a sender that comes back to wait (the UDP hold) would
// only wake itself. Every sender that waits for a pipe's room goes through here (the SDK's
// waiting sends, the network threads' hand-off to the center pipe, the UDP hold); one thread
// uses an instance, for one token or for the tokens it sends in turn.
#pragma once

#include <atomic>

#include "Kova/Common/Interface/interface_kova_pipe.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Pimo/OS/Linux/vimra_err.h"

namespace Kova {
namespace General_Common {
namespace IPC {

class class_room_sender {
public:
    explicit class_room_sender(Common::Interface::interface_kova_pipe* pin_pipe) : mp_pipe(pin_pipe), m_waited(false) {}
    class_room_sender(const class_room_sender&) = delete;
    class_room_sender& operator=(const class_room_sender&) = delete;

    // One push within the share: 0 (the pipe's now; io_token reset, a wake it had passed on),
    // 8 when refused as full, or whatever else the pipe answers.
    Pimo::OS::vimra_err_t eproc_try(struct_token& io_token);
    // Waits for the pipe's room, at most in_wait_s seconds.
    void proc_wait(double in_wait_s);
    // Sends io_token, waiting for room while the pipe refuses it as full: each wait lasts at
    // most c_room_retry_s and the packet's time left, which is charged before it. 0 once taken
    // (io_token reset); on any other result the token stays the caller's:
    //   c_vimra_timeout: its time was spent;
    //   c_vimra_canceled: *pin_abort was set;
    //   c_vimra_busy: in_wait_s, when 0 or more, passed first (a wake had is passed on);
    //   anything else the pipe answered (shut down, its reader gone, a damaged ring), at once:
    //   a pipe that refuses for another reason than room would refuse again, and is not retried.
    Pimo::OS::vimra_err_t eproc_send(struct_token& io_token, const std::atomic<bool>* pin_abort = nullptr,
                                     double in_wait_s = -1.0);

private:
    void proc_pass_on();

    Common::Interface::interface_kova_pipe* const mp_pipe;
    bool m_waited;  // since its last push or pass
};

}  // namespace IPC
}  // namespace General_Common
}  // namespace Kova
