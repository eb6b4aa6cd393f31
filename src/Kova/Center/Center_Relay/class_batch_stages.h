// A batch's staging. Between proc_begin and proc_end (the tokens the center thread took from
// its pipe at once) the copies of the fan-outs wait per pipe, in order, and each pipe gets its
// own under one hold of its lock and one wake at the end, or before anything else is pushed into
// it. The center thread alone uses it (through the relay).
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

#include "Kova/Center/Center_Relay/class_pipe_backlogs.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Pimo/IPC/interface_pipe.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

class class_batch_stages {
public:
    // Pushes one packet into a pipe by the pipe's rules for a full pipe, consuming it.
    typedef std::function<void(Pimo::IPC::interface_pipe*, struct_token&, struct_packet*)> push_t;

    // in_backlogs: a pipe with packets kept for it gets no stage (they go first).
    class_batch_stages(const class_pipe_backlogs& in_backlogs, push_t in_push);
    // What is still staged is released.
    ~class_batch_stages();
    class_batch_stages(const class_batch_stages&) = delete;
    class_batch_stages& operator=(const class_batch_stages&) = delete;

    void proc_begin() { m_batching = true; }
    // Every stage pushed; what follows is pushed at once.
    void proc_end();
    bool has_staged() const { return m_stage_count != 0; }
    // Holds in_token (a fan-out's copy for in_pipe, its in_place-th pipe) back in a batch; false
    // when it is not held back (outside a batch, or for a pipe whose kept packets go first): the
    // caller pushes it then.
    bool proc_stage(Pimo::IPC::interface_pipe* pin_pipe, struct_token& in_token, std::size_t in_place);
    // Pushes what waits for in_pipe.
    void proc_flush_pipe(Pimo::IPC::interface_pipe* pin_pipe);
    // Pushes what waits for every pipe; the batch goes on (control packets, which may close
    // pipes, find nothing waiting).
    void proc_flush_all();

private:
    void proc_flush(std::size_t in_index);

    // The copies waiting, per pipe in the order the pipes first got one: the first
    // m_stage_count entries are in use (a null pipe: flushed already). Kept from batch to batch
    // with their room, so that a batch allocates nothing once the pipes are known.
    struct struct_stage {
        Pimo::IPC::interface_pipe* pipe = nullptr;
        std::vector<struct_token> tokens;
    };
    const class_pipe_backlogs& m_backlogs;
    const push_t m_push;
    std::vector<struct_stage> m_stages;
    std::size_t m_stage_count;
    bool m_batching;
};

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
