#include "Kova/Center/Center_Relay/class_batch_stages.h"

#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

using Kova::Common::Interface::get_header;
using Pimo::IPC::interface_pipe;

class_batch_stages::class_batch_stages(const class_pipe_backlogs& in_backlogs, push_t in_push)
    : m_backlogs(in_backlogs), m_push(std::move(in_push)), m_stage_count(0), m_batching(false) {}

class_batch_stages::~class_batch_stages() {
    for (struct_stage& stage : m_stages)
        for (struct_token& token : stage.tokens) Common::Interface::safe_free_token(token, __FILE__, __LINE__);
}

bool class_batch_stages::proc_stage(interface_pipe* pin_pipe, struct_token& in_token, std::size_t in_place) {
    if (!m_batching) return false;
    std::size_t at = m_stage_count;
    // A fan-out goes through its pipes in one order, so a pipe is mostly found in its place.
    if (in_place < m_stage_count && m_stages[in_place].pipe == pin_pipe) {
        at = in_place;
    } else {
        for (std::size_t i = 0; i < m_stage_count && at == m_stage_count; ++i)
            if (m_stages[i].pipe == pin_pipe) at = i;
    }
    if (at == m_stage_count) {
        if (m_backlogs.has_kept(pin_pipe)) return false;
        if (m_stages.size() == m_stage_count) m_stages.emplace_back();
        m_stages[at].pipe = pin_pipe;
        ++m_stage_count;
    }
    m_stages[at].tokens.push_back(in_token);
    in_token.reset();
    return true;
}

void class_batch_stages::proc_flush_pipe(interface_pipe* pin_pipe) {
    for (std::size_t i = 0; i < m_stage_count; ++i)
        if (m_stages[i].pipe == pin_pipe) {
            proc_flush(i);
            return;
        }
}

void class_batch_stages::proc_flush(std::size_t in_index) {
    interface_pipe* pipe = m_stages[in_index].pipe;
    if (pipe == nullptr) return;
    // Taken out first: what a refused one leads to (a kept packet, an error return) may push
    // again, into this pipe too, and must find nothing of it waiting.
    std::vector<struct_token> tokens;
    tokens.swap(m_stages[in_index].tokens);
    m_stages[in_index].pipe = nullptr;
    std::size_t sent = 0;
    pipe->eproc_send_n(reinterpret_cast<const Pimo::byte_t*>(tokens.data()), sizeof(struct_token), tokens.size(), 0,
                       &sent);
    for (std::size_t i = 0; i < sent; ++i) tokens[i].reset();
    // The rest go one by one, by the pipe's rules for a full pipe.
    for (std::size_t i = sent; i < tokens.size(); ++i) m_push(pipe, tokens[i], get_header(tokens[i]));
    tokens.clear();
    if (m_stages[in_index].tokens.capacity() == 0) tokens.swap(m_stages[in_index].tokens);  // its room stays
}

void class_batch_stages::proc_flush_all() {
    const bool batching = m_batching;
    m_batching = false;  // what a flush leads to is pushed at once
    for (std::size_t i = 0; i < m_stage_count; ++i) proc_flush(i);
    m_stage_count = 0;
    m_batching = batching;
}

void class_batch_stages::proc_end() {
    proc_flush_all();
    m_batching = false;
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
