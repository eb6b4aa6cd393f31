#include "Kova/Center/Center_Relay/class_center_relay.h"

#include <chrono>

#include "Kova/Center/Global/center_global.h"
#include "Kova/Center/Global/class_payload_buffers.h"
#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Global/kova_global.h"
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
using Kova::Common::Global::c_request_queue_limit;
using Kova::Common::Global::kova_debug_send;
using Pimo::IPC::interface_pipe;
using Pimo::OS::c_vimra_busy;
using Pimo::OS::c_vimra_success;

int class_center_relay::tcp_client_count = 0;

namespace {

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

// What a stub sends to every proxy of a node: its events and the ends of its relations.
bool is_for_bound_proxies(msg_type_t in_type) {
    switch (in_type) {
        case c_mt_event:
        case c_mt_event_disconnect:
        case c_mt_command_disconnect:
        case c_mt_information_tcp_disconnect:
        case c_mt_information_udp_disconnect:
            return true;
        default:
            return false;
    }
}

}  // namespace

class_center_relay::class_center_relay(std::size_t in_backlog_capacity)
    : m_kill_control(false),
      m_backlogs(in_backlog_capacity,
                 [this](struct_token& in_token, struct_packet* pin_pkt, kova_err_t in_error) {
                     process_failed_token(in_token, pin_pkt, in_error);
                 }),
      m_stages(m_backlogs,
               [this](interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt) {
                   push_to_pipe(pin_pipe, in_token, pin_pkt, false);
               }),
      m_fan_out_depth(0),
      m_stop(false) {}

class_center_relay::~class_center_relay() {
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
        m_stages.proc_flush_all();  // its handler may close a pipe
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
            send_to_local_host_broadcast_listen(in_token, pin_pkt, true);
            if (in_token.has_header()) safe_free_token(in_token, __FILE__, __LINE__);  // no pipe took it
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
    push_to_pipe(pipe, in_token, pin_pkt, in_listen && pin_pkt->is_request());
}

void class_center_relay::push_to_pipe(interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt,
                                      bool in_request) {
    if (m_stages.has_staged()) m_stages.proc_flush_pipe(pin_pipe);  // what waits for it goes first
    Pimo::OS::vimra_err_t r = c_vimra_busy;
    if (m_backlogs.proc_retry(pin_pipe)) {  // nothing kept for it goes first
        r = pin_pipe->eproc_send(as_bytes(in_token), in_request ? c_request_queue_limit : 0);
        if (r == c_vimra_success) {
            in_token.reset();
            return;
        }
    }
    if (r != c_vimra_busy) {  // shut down, its process gone, or a broken pipe
        process_failed_token(in_token, pin_pkt, c_kova_err_object_is_not_exist);
        return;
    }
    if (in_request) {  // never kept: a request waits behind a bounded queue or not at all
        process_failed_token(in_token, pin_pkt, c_kova_err_busy_node);
        return;
    }
    m_backlogs.proc_keep(pin_pipe, in_token, pin_pkt);
}

void class_center_relay::send_to_local_host_broadcast_listen(struct_token& in_token, struct_packet* pin_pkt,
                                                             bool in_take) {
    const msg_type_t type = pin_pkt->header.type;
    if (type == c_mt_information_tcp || type == c_mt_information_udp) {
        send_to_local_host_broadcast_object_for_information(in_token, pin_pkt, in_take);
        return;
    }
    if (gp_object_manager == nullptr) return;
    class_fan_out fan_out(*this);
    // A process takes these from the stub its proxy is bound to only: a process without
    // such a proxy, the publisher's own as a rule, gets no copy to drop.
    if (is_for_bound_proxies(type))
        m_bound_proxies.get_listen_pipes(struct_server_addr(pin_pkt->src_ip, pin_pkt->header.sid),
                                         *gp_object_manager, fan_out.pipes());
    else
        gp_object_manager->get_all_listen_pipe(fan_out.pipes());
    copy_to_pipes(in_token, pin_pkt, fan_out, in_take);
}

void class_center_relay::send_to_local_host_broadcast_return(struct_token& in_token, struct_packet* pin_pkt) {
    if (gp_object_manager == nullptr) return;
    class_fan_out fan_out(*this);
    gp_object_manager->get_all_return_pipe(fan_out.pipes());
    copy_to_pipes(in_token, pin_pkt, fan_out, false);
}

// A copy that finds its pipe full waits in the pipe's backlog with the time it has left. The
// copies are made together, under few holds of the memory's lock.
void class_center_relay::copy_to_pipes(struct_token& in_token, struct_packet* pin_pkt, class_fan_out& in_fan_out,
                                       bool in_take) {
    std::vector<interface_pipe*>& pipes = in_fan_out.pipes();
    if (pipes.empty()) return;
    const std::size_t copies = in_take ? pipes.size() - 1 : pipes.size();
    std::vector<struct_token>& tokens = in_fan_out.tokens();
    tokens.resize(copies);
    proc_alloc_copies_force(in_token.data_mm, copies, tokens.data(), __FILE__, __LINE__);
    for (std::size_t i = 0; i < copies; ++i) {
        pin_pkt->update_packet_time_and_return_timeout();
        struct_packet* pkt = get_header(tokens[i]);
        *pkt = *pin_pkt;
        if (!m_stages.proc_stage(pipes[i], tokens[i], i)) push_to_pipe(pipes[i], tokens[i], pkt, false);
    }
    // The last pipe takes the packet itself.
    if (in_take) {
        pin_pkt->update_packet_time_and_return_timeout();
        if (!m_stages.proc_stage(pipes.back(), in_token, pipes.size() - 1))
            push_to_pipe(pipes.back(), in_token, pin_pkt, false);
    }
}

void class_center_relay::send_to_local_host_broadcast_object_for_information(struct_token& in_token,
                                                                              struct_packet* pin_pkt, bool in_take) {
    if (gp_object_manager == nullptr) return;
    const auto found = information_map.find(
        struct_information_key(struct_server_addr(pin_pkt->src_ip, pin_pkt->header.sid), pin_pkt->header.code));
    if (found == information_map.end()) return;
    class_fan_out fan_out(*this);
    for (const auto& entry : *found->second) {
        if (entry.second == 0) continue;
        interface_pipe* pipe = gp_object_manager->get_process_listen_pipe(entry.first);
        if (pipe != nullptr) fan_out.pipes().push_back(pipe);
    }
    // A value for a full subscriber waits, or replaces the older one of its stream there.
    copy_to_pipes(in_token, pin_pkt, fan_out, in_take);
}

class_center_relay::class_fan_out::class_fan_out(class_center_relay& in_relay) : m_relay(in_relay) {
    // A fan-out inside another (an error return's, while one pushes) has lists of its own.
    m_own = m_relay.m_fan_out_depth++ == 0;
    pipes().clear();
    tokens().clear();
}

class_center_relay::class_fan_out::~class_fan_out() { --m_relay.m_fan_out_depth; }

std::vector<interface_pipe*>& class_center_relay::class_fan_out::pipes() { return m_own ? m_relay.m_fan_out_pipes : m_pipes; }

std::vector<struct_token>& class_center_relay::class_fan_out::tokens() {
    return m_own ? m_relay.m_fan_out_tokens : m_tokens;
}

void class_center_relay::send_to_remote_host(struct_token& in_token, struct_packet* pin_pkt) {
    switch (pin_pkt->header.type) {
        case c_mt_command_udp:
            if (pin_pkt->header.size > c_udp_size_limit) {
                end_udp_posts(pin_pkt);
                send_to_tcp(in_token, pin_pkt);
            } else {
                send_to_udp(in_token, pin_pkt);
            }
            return;
        case c_mt_information_udp:
            if (pin_pkt->mct_if == c_local_host) {  // nothing leaves the host
                send_to_local_host_broadcast_object_for_information(in_token, pin_pkt, true);
                if (in_token.has_header()) safe_free_token(in_token, __FILE__, __LINE__);
            } else if (pin_pkt->header.size > c_udp_size_limit) {
                end_udp_posts(pin_pkt);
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

// A value or command too large for a datagram is newer than what its sender's stream sent by UDP
// before, which the UDP side sends again once quiet: its header alone, without payload, goes the
// UDP way behind them, so that none of them is sent again after it.
void class_center_relay::end_udp_posts(const struct_packet* pin_pkt) {
    struct_token mark;
    proc_alloc_header_force(mark, __FILE__, __LINE__);
    struct_packet* pkt = get_header(mark);
    *pkt = *pin_pkt;
    pkt->p_data = nullptr;  // the payload stays the packet's
    send_to_udp(mark, pkt);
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
    if (r == 0)
        in_token.reset();
    else  // above 0: the connection's one-way queue is full (interface_center_network)
        process_failed_token(in_token, pin_pkt, r > 0 ? c_kova_err_busy_node : c_kova_err_not_connected_tcp);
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
