// The backlogs of the local processes' full pipes, with their pressure and their reports. The
// center thread alone uses them (through the relay), so nothing here is locked.
//
// A pipe's backlog lives from its first full push to its process's end (class_pipe_backlog:
// its packets in order, by the overflow policy at its bounds). The center thread pushes them on
// whenever the pipe takes again. Back-pressure: a backlog above its mark (c_backlog_soft_count
// packets, or its byte bound over c_mark_divisor) presses, and while one presses the center
// thread takes nothing from its center pipe, so that the senders wait on its room. A pressing
// backlog whose oldest packet has waited c_behind_s has fallen behind (class_behind_clock): its
// process stopped taking from its pipe, or takes less in that time than waits for it. It holds
// nobody any more, until it has come down to the mark. One that drains, only slower than its
// senders, presses on and holds them to its pace. What is lost at the bounds is counted and told
// to the service's log a run at a time.
#pragma once
#include <cstddef>
#include <functional>
#include <map>
#include <memory>

#include "Kova/Center/Center_Relay/class_pipe_backlog.h"
#include "Kova/Common/Global/class_behind_clock.h"
#include "Kova/Common/Global/class_drop_count.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Kova/Common/Open/Kova/kova_typedef.h"
#include "Pimo/IPC/interface_pipe.h"
#include "Pimo/OS/Linux/vimra_time.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

class class_pipe_backlogs {
public:
    // Turns a packet that cannot wait into its error return to its sender (or releases it);
    // it may route the return into a pipe with a backlog of its own.
    typedef std::function<void(struct_token&, struct_packet*, kova_err_t)> answer_t;

    // in_capacity: the packets each backlog keeps in its ring.
    class_pipe_backlogs(std::size_t in_capacity, answer_t in_answer);
    // What still waits is released.
    ~class_pipe_backlogs();
    class_pipe_backlogs(const class_pipe_backlogs&) = delete;
    class_pipe_backlogs& operator=(const class_pipe_backlogs&) = delete;

    bool has_backlog() const { return m_backlogged != 0; }
    // Whether in_pipe has packets kept for it.
    bool has_kept(Pimo::IPC::interface_pipe* pin_pipe) const;
    // Pushes in_pipe's kept packets while it takes them (if it has a backlog); those whose time is
    // spent are answered with c_kova_err_remote_timeout. True when none is left.
    bool proc_retry(Pimo::IPC::interface_pipe* pin_pipe);
    void proc_retry_all();
    // Keeps in_token, which in_pipe refused as full, by the overflow policy, and consumes it: a
    // packet refused there is answered with busy node (counted when it has no error form).
    void proc_keep(Pimo::IPC::interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt);
    // The process of the pipe is gone: what waited for it is answered with
    // c_kova_err_object_is_not_exist and the backlog goes.
    void proc_release(Pimo::IPC::interface_pipe* pin_pipe);

    // Marks the pressing backlogs whose oldest packet has waited c_behind_s as fallen behind, and
    // tells the log of each. *pout_wait_s: the time until the next of those still pressing falls behind.
    void proc_mark_behind(double* pout_wait_s = nullptr);
    // Whether a backlog presses (as last marked).
    bool is_pressing() const { return m_pressing != 0; }

    std::size_t get_dropped_count() const { return m_dropped; }
    std::size_t get_replaced_count() const { return m_replaced; }
    std::size_t get_refused_count() const { return m_refused.get_count(); }

private:
    struct struct_backlog {
        std::unique_ptr<class_pipe_backlog> queue;
        // Events dropped at its bounds: the first of a run told with its packet, the run's count
        // once the backlog has room again.
        Common::Global::class_drop_count dropped{"event dropped: its process's backlog at its bound"};
        Pimo::OS::vimra_clock_t scanned_us = 0;       // when its spent packets were last looked for
        Common::Global::class_behind_clock pressure;  // above its mark, and for how long
    };

    // Pushes the backlog on, then updates its pressure. True when none is left.
    bool proc_retry(Pimo::IPC::interface_pipe* pin_pipe, struct_backlog& io_backlog);
    bool proc_push(Pimo::IPC::interface_pipe* pin_pipe, struct_backlog& io_backlog);
    // Answers the backlog's packets whose time is spent, looked for now and then.
    void proc_answer_spent(struct_backlog& io_backlog);
    // Its size changed: whether it presses now.
    void proc_update_pressure(struct_backlog& io_backlog);
    void proc_count_drop(struct_backlog& io_backlog, const struct_token& in_token);

    const std::size_t m_capacity;
    const answer_t m_answer;
    std::map<Pimo::IPC::interface_pipe*, struct_backlog> m_backlogs;
    std::size_t m_backlogged;  // packets in all backlogs
    std::size_t m_pressing;    // backlogs above their mark and not behind
    // Events dropped at a backlog's bounds, and values and commands that replaced an older one
    // of their stream there, since the start.
    std::size_t m_dropped;
    std::size_t m_replaced;
    // Packets without an error form (values, and past the room beyond the ring the ends of
    // relations) that found their process's backlog full.
    Common::Global::class_drop_count m_refused;
};

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
