#include "Kova/Center/Center_Relay/class_center_relay.h"

#include <chrono>

#include "Kova/Center/Global/center_global.h"
#include "Kova/Center/Global/class_payload_buffers.h"
#include "Kova/Common/Global/kova_send.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Pimo/OS/Linux/class_thread.h"
#include "Pimo/OS/Linux/vimra_err.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

using namespace Kova::Common::Interface;
using Global::gp_center_network;
using Global::gp_object_manager;
using Kova::Common::Global::kova_debug_send;
using Pimo::IPC::interface_pipe;
using Pimo::OS::c_vimra_busy;
using Pimo::OS::c_vimra_success;

int class_center_relay::tcp_client_count = 0;

namespace {

constexpr pksize_t c_udp_size_limit = 60000;
// A UDP information value is dropped for a subscriber whose listen pipe holds this many.
constexpr Pimo::u_int32_t c_udp_value_limit = 16;

const Pimo::byte_t* as_bytes(const struct_token& in_token) { return reinterpret_cast<const Pimo::byte_t*>(&in_token); }

// Replies go to the return pipe, where the returner matches them to pending requests.
bool is_reply(msg_type_t in_type) {
    switch (in_type) {
        case c_mt_ctrl_ret:
        case c_mt_qos_return:
        case c_mt_qos_error_return:
        case c_mt_signal_return:
        case c_mt_signal_error_return:
        case c_mt_call_return:
        case c_mt_call_error_return:
        case c_mt_event_confirm:
        case c_mt_event_reject:
        case c_mt_command_confirm:
        case c_mt_command_reject:
        case c_mt_information_tcp_confirm:
        case c_mt_information_tcp_reject:
        case c_mt_information_udp_confirm:
        case c_mt_information_udp_reject:
            return true;
        default:
            return false;
    }
}

}  // namespace

class_center_relay::class_center_relay() : m_kill_control(false), m_backlogged(0), m_stop(false) {}

class_center_relay::~class_center_relay() {
    for (auto& entry : m_backlogs)
        for (class_pipe_backlog& backlog = *entry.second; !backlog.empty(); backlog.pop_front()) {
            struct_token token = backlog.front();
            safe_free_token(token, __FILE__, __LINE__);
        }
    for (auto& entry : information_map) delete entry.second;
    for (auto& entry : multicast_pmap) delete entry.second;
    for (auto& host : multicast_smap) {
        for (auto& stub : *host.second) delete stub.second;
        delete host.second;
    }
}

void class_center_relay::proc_stop() {
    {
        std::lock_guard<std::mutex> guard(m_stop_mutex);
        m_stop = true;
    }
    m_stop_cv.notify_all();
}

void class_center_relay::proc_wait_stop(double in_seconds) {
    std::unique_lock<std::mutex> guard(m_stop_mutex);
    m_stop_cv.wait_for(guard, std::chrono::duration<double>(in_seconds), [this] { return m_stop.load(); });
}

struct_token class_center_relay::make_copy(const struct_token& in_token, const struct_packet* pin_pkt,
                                           struct_packet** pout_pkt) {
    struct_token copy = proc_alloc_copy_force(in_token.data_mm, __FILE__, __LINE__);
    struct_packet* pkt = get_header(copy);
    *pkt = *pin_pkt;
    if (pout_pkt != nullptr) *pout_pkt = pkt;
    return copy;
}

int class_center_relay::eproc_relay_from_kova_to_kova(struct_token& in_token, struct_packet* pin_pkt) {
    if (!in_token.has_data() && pin_pkt->header.size != 0) {
        // The receive side kept the payload in a buffer of this process.
        Global::class_payload_buffers::proc_free(pin_pkt);
        process_failed_token(in_token, pin_pkt, c_kova_err_busy_node);
        return 0;
    }
    if (pin_pkt->header.type == c_mt_ctrl) {
        control(in_token, pin_pkt);
        return 0;
    }
    if (!run_subscription_hooks(pin_pkt)) {
        refuse_confirm(in_token, pin_pkt, c_kova_err_busy_node);
        return 0;
    }
    send(in_token, pin_pkt);
    return 0;
}

bool class_center_relay::run_subscription_hooks(const struct_packet* pin_pkt) {
    switch (pin_pkt->header.type) {
        case c_mt_information_tcp_confirm:
        case c_mt_information_udp_confirm:
            confirm_information(pin_pkt);
            break;
        case c_mt_information_tcp_disconnect:
        case c_mt_information_udp_disconnect:
            disconnect_information(pin_pkt);
            break;
        case c_mt_information_tcp_shutdown:
        case c_mt_information_udp_shutdown:
            shutdown_information(pin_pkt);
            break;
        default:
            return true;
    }
    switch (pin_pkt->header.type) {
        case c_mt_information_udp_disconnect:
            disconnect_multicast(pin_pkt);
            break;
        case c_mt_information_udp_shutdown:
            shutdown_multicast(pin_pkt);
            break;
        case c_mt_information_udp_confirm:
            return confirm_multicast(pin_pkt);
        default:
            break;
    }
    return true;
}

void class_center_relay::refuse_confirm(struct_token& in_token, struct_packet* pin_pkt, kova_err_t in_error) {
    kova_debug_send('C', in_token, __FILE__, __LINE__, "%s", "add_membership");
    // The proxy's wait ends with the error instead of a subscription that brings nothing.
    struct_token reject;
    proc_alloc_header_force(reject, __FILE__, __LINE__);
    struct_packet* pkt = get_header(reject);
    *pkt = *pin_pkt;
    pkt->set_data_size(0);
    pkt->forward_error_switch(in_error);
    send(reject, pkt);
    // The stub takes its client back, and the count the confirm made goes with it.
    process_failed_token(in_token, pin_pkt, in_error);
}

void class_center_relay::send(struct_token& in_token, struct_packet* pin_pkt) {
    if (pin_pkt->dst_is_local()) {
        if (pin_pkt->dst_is_broadcast_object()) {
            send_to_local_host_broadcast_listen(in_token, pin_pkt);
            safe_free_token(in_token, __FILE__, __LINE__);
        } else {
            send_to_local_host_object(in_token, pin_pkt);
        }
    } else if (pin_pkt->dst_is_broadcast()) {
        if (pin_pkt->dst_is_broadcast_object()) {
            send_to_local_host_broadcast_listen(in_token, pin_pkt);
            if (pin_pkt->header.type == c_mt_broadcast) {
                send_to_udp(in_token, pin_pkt);
            } else {
                send_to_broadcast_tcp(in_token, pin_pkt);
                safe_free_token(in_token, __FILE__, __LINE__);
            }
        } else if (pin_pkt->header.type == c_mt_broadcast) {
            send_to_udp(in_token, pin_pkt);
        } else {
            send_to_broadcast_tcp(in_token, pin_pkt);
            send_to_local_host_object(in_token, pin_pkt);
        }
    } else {
        send_to_remote_host(in_token, pin_pkt);
    }
}

void class_center_relay::send_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt) {
    if (is_reply(pin_pkt->header.type))
        send_return_to_local_host_object(in_token, pin_pkt);
    else
        send_listen_to_local_host_object(in_token, pin_pkt);
}

void class_center_relay::send_listen_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt) {
    push_to_local_object(in_token, pin_pkt, true);
}

// The registry's return pipes answer 5 once their process's death is seen, so a
// reply for a dead process ends instead of waiting for a reader that will not come.
void class_center_relay::send_return_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt) {
    push_to_local_object(in_token, pin_pkt, false);
}

void class_center_relay::push_to_local_object(struct_token& in_token, struct_packet* pin_pkt, bool in_listen) {
    const object_id_t did = pin_pkt->header.did;
    interface_pipe* pipe = nullptr;
    if (gp_object_manager != nullptr)
        pipe = in_listen ? gp_object_manager->get_object_listen_pipe(did) : gp_object_manager->get_object_return_pipe(did);
    if (pipe == nullptr) {
        process_failed_token(in_token, pin_pkt, c_kova_err_object_is_not_exist);
        return;
    }
    if (pin_pkt->update_packet_time_and_return_timeout()) {
        process_failed_token(in_token, pin_pkt, c_kova_err_remote_timeout);
        return;
    }
    if (in_listen && pin_pkt->is_request())
        push_to_pipe(pipe, in_token, pin_pkt, c_request_queue_limit, enum_when_full::refuse);
    else if (in_listen && pin_pkt->is_command_udp())  // never queued behind others
        push_to_pipe(pipe, in_token, pin_pkt, c_request_queue_limit, enum_when_full::drop);
    else
        push_to_pipe(pipe, in_token, pin_pkt, 0, enum_when_full::keep);
}

void class_center_relay::push_to_pipe(interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt,
                                      std::size_t in_limit, enum_when_full in_when_full) {
    class_pipe_backlog* backlog = nullptr;
    if (!m_backlogs.empty()) {
        const auto found = m_backlogs.find(pin_pipe);
        if (found != m_backlogs.end() && !proc_retry_backlog(pin_pipe, *found->second)) backlog = found->second.get();
    }
    Pimo::OS::vimra_err_t r = c_vimra_busy;
    if (backlog == nullptr) {
        r = pin_pipe->eproc_send(as_bytes(in_token), in_limit);
        if (r == c_vimra_success) {
            in_token.reset();
            return;
        }
    }
    if (r != c_vimra_busy) {  // shut down, its process gone, or a broken pipe
        process_failed_token(in_token, pin_pkt, c_kova_err_object_is_not_exist);
        return;
    }
    switch (in_when_full) {
        case enum_when_full::refuse:
            process_failed_token(in_token, pin_pkt, c_kova_err_busy_node);
            return;
        case enum_when_full::drop:
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        case enum_when_full::keep:
            break;
    }
    if (backlog == nullptr) {
        std::unique_ptr<class_pipe_backlog>& entry = m_backlogs[pin_pipe];
        if (!entry) entry.reset(new class_pipe_backlog);
        backlog = entry.get();
    }
    const bool control = pin_pkt->header.type == c_mt_ctrl;
    if (control ? !backlog->has_control_room() : backlog->full()) {
        process_failed_token(in_token, pin_pkt, c_kova_err_busy_node);
        return;
    }
    if (control)
        backlog->push_back_control(in_token);
    else
        backlog->push_back(in_token);
    ++m_backlogged;
    in_token.reset();
}

bool class_center_relay::proc_retry_backlog(interface_pipe* pin_pipe, class_pipe_backlog& in_backlog) {
    if (in_backlog.empty()) return true;
    // The spent ones leave first, wherever they wait; their returns go out once the
    // backlog is consistent again, since a return may be kept in this very backlog.
    std::array<struct_token, class_pipe_backlog::c_capacity> spent;
    const std::size_t n = in_backlog.proc_take_if(
        [](const struct_token& in_token) { return get_header(in_token)->update_packet_time_and_return_timeout(); },
        spent);
    m_backlogged -= n;
    for (std::size_t i = 0; i < n; ++i) process_failed_token(spent[i], get_header(spent[i]), c_kova_err_remote_timeout);
    while (!in_backlog.empty()) {
        struct_token token = in_backlog.front();
        const Pimo::OS::vimra_err_t r = pin_pipe->eproc_send(as_bytes(token), 0);
        if (r == c_vimra_busy) return false;
        in_backlog.pop_front();
        --m_backlogged;
        if (r != c_vimra_success) process_failed_token(token, get_header(token), c_kova_err_object_is_not_exist);
    }
    return true;
}

void class_center_relay::proc_retry_backlogs() {
    if (m_backlogged == 0) return;
    // A retry may add backlogs (an error return kept for another pipe): the map takes
    // them without moving the others.
    for (auto& entry : m_backlogs) proc_retry_backlog(entry.first, *entry.second);
}

void class_center_relay::proc_release_backlog(interface_pipe* pin_pipe) {
    const auto found = m_backlogs.find(pin_pipe);
    if (found == m_backlogs.end()) return;
    std::unique_ptr<class_pipe_backlog> backlog = std::move(found->second);
    m_backlogs.erase(found);
    for (; !backlog->empty(); backlog->pop_front()) {
        struct_token token = backlog->front();
        --m_backlogged;
        process_failed_token(token, get_header(token), c_kova_err_object_is_not_exist);
    }
}

void class_center_relay::send_to_local_host_broadcast_listen(struct_token& in_token, struct_packet* pin_pkt) {
    const msg_type_t type = pin_pkt->header.type;
    if (type == c_mt_information_tcp || type == c_mt_information_udp) {
        send_to_local_host_broadcast_object_for_information(in_token, pin_pkt);
        return;
    }
    if (gp_object_manager == nullptr) return;
    std::vector<interface_pipe*> pipes;
    gp_object_manager->get_all_listen_pipe(pipes);
    copy_to_pipes(in_token, pin_pkt, pipes);
}

void class_center_relay::send_to_local_host_broadcast_return(struct_token& in_token, struct_packet* pin_pkt) {
    if (gp_object_manager == nullptr) return;
    std::vector<interface_pipe*> pipes;
    gp_object_manager->get_all_return_pipe(pipes);
    copy_to_pipes(in_token, pin_pkt, pipes);
}

// A copy that finds its pipe full waits in the pipe's backlog with the time it has left.
void class_center_relay::copy_to_pipes(const struct_token& in_token, struct_packet* pin_pkt,
                                       const std::vector<interface_pipe*>& in_pipes) {
    for (interface_pipe* pipe : in_pipes) {
        pin_pkt->update_packet_time_and_return_timeout();
        struct_packet* pkt = nullptr;
        struct_token copy = make_copy(in_token, pin_pkt, &pkt);
        push_to_pipe(pipe, copy, pkt, 0, enum_when_full::keep);
    }
}

void class_center_relay::send_to_local_host_broadcast_object_for_information(struct_token& in_token,
                                                                              struct_packet* pin_pkt) {
    if (gp_object_manager == nullptr) return;
    const auto found = information_map.find(
        struct_information_key(struct_server_addr(pin_pkt->src_ip, pin_pkt->header.sid), pin_pkt->header.code));
    if (found == information_map.end()) return;
    const bool udp = pin_pkt->header.type == c_mt_information_udp;
    for (const auto& entry : *found->second) {
        if (entry.second == 0) continue;
        interface_pipe* pipe = gp_object_manager->get_process_listen_pipe(entry.first);
        if (pipe == nullptr) continue;
        pin_pkt->update_packet_time_and_return_timeout();
        struct_packet* pkt = nullptr;
        struct_token copy = make_copy(in_token, pin_pkt, &pkt);
        // A UDP value is dropped for a full subscriber; a TCP value waits for it.
        if (udp)
            push_to_pipe(pipe, copy, pkt, c_udp_value_limit, enum_when_full::drop);
        else
            push_to_pipe(pipe, copy, pkt, 0, enum_when_full::keep);
    }
}

void class_center_relay::send_to_remote_host(struct_token& in_token, struct_packet* pin_pkt) {
    switch (pin_pkt->header.type) {
        case c_mt_command_udp:
            if (pin_pkt->header.size > c_udp_size_limit)
                send_to_tcp(in_token, pin_pkt);
            else
                send_to_udp(in_token, pin_pkt);
            return;
        case c_mt_information_udp:
            if (pin_pkt->mct_if == c_local_host) {  // nothing leaves the host
                send_to_local_host_broadcast_object_for_information(in_token, pin_pkt);
                safe_free_token(in_token, __FILE__, __LINE__);
            } else if (pin_pkt->header.size > c_udp_size_limit) {
                send_to_tcp(in_token, pin_pkt);
            } else {
                send_to_udp(in_token, pin_pkt);
            }
            return;
        case c_mt_broadcast:
            send_to_udp(in_token, pin_pkt);
            return;
        default:
            send_to_tcp(in_token, pin_pkt);
            return;
    }
}

void class_center_relay::send_to_udp(struct_token& in_token, struct_packet* pin_pkt) {
    Interface::interface_center_network* net = gp_center_network;
    if (net != nullptr && pin_pkt->header.type == c_mt_command_udp) {
        const domain_t gate = net->get_gate_port_of_local(struct_node_addr(pin_pkt->dst_ip, pin_pkt->dst_port));
        if (gate != 0) pin_pkt->header.sport = gate;
    }
    if (net == nullptr || net->send_udp(in_token, pin_pkt) != 0)
        safe_free_token(in_token, __FILE__, __LINE__);
    else
        in_token.reset();
}

void class_center_relay::send_to_tcp(struct_token& in_token, struct_packet* pin_pkt) {
    const struct_node_addr node(pin_pkt->dst_ip, pin_pkt->dst_port);
    if (pin_pkt->update_packet_time_and_return_timeout()) {
        process_failed_token(in_token, pin_pkt, c_kova_err_local_timeout);
        return;
    }
    Interface::interface_center_network* net = gp_center_network;
    int r = -1;
    if (net != nullptr) {
        r = pin_pkt->header.is_to_stub() ? net->send_tcp_client(node, in_token, pin_pkt)
                                         : net->send_tcp_server(node, in_token, pin_pkt);
    }
    if (r != 0)
        process_failed_token(in_token, pin_pkt, c_kova_err_not_connected_tcp);
    else
        in_token.reset();
}

void class_center_relay::send_to_broadcast_tcp(struct_token& in_token, struct_packet* pin_pkt) {
    if (gp_center_network != nullptr) gp_center_network->send_tcp_broadcast(in_token, pin_pkt);
}

void class_center_relay::process_failed_token(struct_token& in_token, struct_packet* pin_pkt, kova_err_t in_error) {
    safe_free_data(in_token, __FILE__, __LINE__);  // an error return carries no payload
    // The record outlives its block: the block goes back before the return's is asked for.
    const struct_packet failed = *pin_pkt;
    safe_free_header(in_token, __FILE__, __LINE__);
    struct_token back;
    proc_alloc_error_return(failed, in_error, back, __FILE__, __LINE__);
    if (!back.has_header()) return;
    struct_packet* pkt = get_header(back);
    // The center's own error returns end subscriptions just as the stub's would.
    run_subscription_hooks(pkt);
    send(back, pkt);
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
