// Control packets: objects, processes and TCP connections.
#include <cfloat>
#include <cstring>

#include "Kova/Center/Center_Relay/class_center_relay.h"
#include "Kova/Center/Global/center_global.h"
#include "Kova/Common/Global/kova_send.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Pimo/OS/Linux/class_thread.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

using namespace Kova::Common::Interface;
using Global::gp_center_network;
using Global::gp_object_manager;
using Kova::Common::Global::kova_debug_send;
using Pimo::IPC::interface_pipe;

namespace {

// Reports the handler's name through the debug channel under tag 'C', with this file and line.
void trace(const struct_token& in_token, const char* in_name) {
    kova_debug_send('C', in_token, __FILE__, __LINE__, "%s", in_name);
}

// Empties a pipe without blocking, using a 0.0 timeout for each receive, and releases each token
// until a receive fails; a dead process's pipes are drained so that the packets it never read give
// back their memory before the process is closed.
void drain(interface_pipe* pin_pipe) {
    struct_token token;
    while (pin_pipe->eproc_receive_timeout(reinterpret_cast<Pimo::byte_t*>(&token), 0.0) == Pimo::OS::c_vimra_success)
        safe_free_token(token, __FILE__, __LINE__);
}

}  // namespace

// The process id is copied out with memcpy, so the data block need not be aligned for an int32;
// when this returns false, pout_pid keeps its old value.
bool class_center_relay::read_process_id(const struct_token& in_token, int& pout_pid) {
    if (!in_token.has_data() || get_data_size(in_token.data_mm) < sizeof(std::int32_t)) return false;
    std::int32_t pid = 0;
    std::memcpy(&pid, get_data(in_token), sizeof(pid));
    pout_pid = pid;
    return true;
}

// Each handler consumes the token; a code not listed here is released, so no control packet is
// left in hand.
void class_center_relay::control(struct_token& in_token, struct_packet* pin_pkt) {
    switch (pin_pkt->header.code) {
        case c_mccr_object_request:
            control_object_request(in_token, pin_pkt);
            return;
        case c_mccr_object_create:
            control_object_create(in_token, pin_pkt);
            return;
        case c_mccr_object_destroy:
            control_object_destroy(in_token, pin_pkt);
            return;
        case c_mccr_process_destroy:
            control_process_destroy(in_token, pin_pkt);
            return;
        case c_mccr_tcp_connected_from_client:
            control_tcp_connected_from_client(in_token, pin_pkt);
            return;
        case c_mccr_tcp_disconnected_from_client:
            control_tcp_disconnected_from_client(in_token, pin_pkt);
            return;
        case c_mccr_tcp_connected_to_server:
            control_tcp_connected_to_server(in_token, pin_pkt);
            return;
        case c_mccr_tcp_disconnected_from_server:
            control_tcp_disconnected_from_server(in_token, pin_pkt);
            return;
        default:
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
    }
}

// A create from a local process must carry that process's pid, which is used to open the object's
// pipe; without the pid, the object manager or the pipe, the token is released and the create goes
// no further. Creates from elsewhere are routed unchanged.
void class_center_relay::control_object_create(struct_token& in_token, struct_packet* pin_pkt) {
    if (pin_pkt->src_is_local()) {
        trace(in_token, "control_object_create");
        int pid = 0;
        if (!read_process_id(in_token, pid) || gp_object_manager == nullptr ||
            !gp_object_manager->open_object_pipe(pin_pkt->header.sid, pid)) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        }
    }
    send(in_token, pin_pkt);
}

// Builds the report on a new, zeroed header block, addressed from the given source to the asking
// proxy (the request's sid). It is pushed as a non-request, so a full pipe keeps it in the backlog
// instead of answering busy.
void class_center_relay::push_connected_report(interface_pipe* pin_pipe, struct_packet* pin_request, ip_t in_src_ip,
                                               domain_t in_src_port, object_id_t in_src_id, ip_t in_dst_ip,
                                               domain_t in_dst_port) {
    struct_token report;
    proc_alloc_header_force(report, __FILE__, __LINE__);
    struct_packet* pkt = get_header(report);
    std::memset(static_cast<void*>(pkt), 0, sizeof(*pkt));
    pkt->initialize_packet(c_local_host, Pimo::OS::vimra_cpu_clock(), DBL_MAX);
    pkt->set_source(in_src_ip, in_src_port, in_src_id);
    pkt->set_destination(in_dst_ip, in_dst_port, pin_request->header.sid);
    pkt->initialize_header(0, 0, c_mt_ctrl, c_mccr_tcp_connected_to_server, c_kova_err_none);
    push_to_pipe(pin_pipe, report, pkt, false);
}

// Unbinding first removes the proxy from the index under its old stub: a proxy bound to stub A
// that asks for B ends up listed under B only, not under both.
void class_center_relay::proc_bind_proxy(object_id_t in_proxy, const struct_server_addr& in_stub) {
    proc_unbind_proxy(in_proxy);
    m_proxy_map[in_proxy] = in_stub;
    m_bound_proxies.proc_add(in_stub, in_proxy);
}

// An unknown proxy is a no-op; the index entry is removed using the stub still read from the map,
// before the map entry goes.
void class_center_relay::proc_unbind_proxy(object_id_t in_proxy) {
    const auto found = m_proxy_map.find(in_proxy);
    if (found == m_proxy_map.end()) return;
    m_bound_proxies.proc_remove(found->second, in_proxy);
    m_proxy_map.erase(found);
}

// A local request binds the proxy to the stub it names and opens the proxy's pipe. For a remote
// stub, the request is forwarded over the TCP client link to that center, with a report to the
// proxy once the link's gate port is known. For a local stub, it is answered with a create
// announcement from the stub, if the stub has a listen pipe.
void class_center_relay::control_object_request(struct_token& in_token, struct_packet* pin_pkt) {
    const object_id_t proxy = pin_pkt->header.sid;
    if (pin_pkt->src_is_local()) {
        trace(in_token, "control_object_request");
        proc_bind_proxy(proxy, struct_server_addr(pin_pkt->dst_ip, pin_pkt->header.did));
        int pid = 0;
        if (!read_process_id(in_token, pid) || gp_object_manager == nullptr ||
            !gp_object_manager->open_object_pipe(proxy, pid)) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        }
    }
    if (pin_pkt->dst_is_remote()) {
        const struct_node_addr node(pin_pkt->dst_ip, pin_pkt->dst_port);
        Interface::interface_center_network* net = gp_center_network;
        if (net == nullptr) {
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        }
        // One user per proxy: a proxy that asks again does not count twice.
        if (m_client_proxy_map.emplace(proxy, node).second) net->add_client(node.ip, node.port);
        const domain_t gate = net->get_gate_port_of_local(node);
        if (gate == 0) {  // the connection's establishment completes the exchange
            safe_free_token(in_token, __FILE__, __LINE__);
            return;
        }
        interface_pipe* pipe = gp_object_manager ? gp_object_manager->get_object_listen_pipe(proxy) : nullptr;
        if (pipe != nullptr)
            push_connected_report(pipe, pin_pkt, pin_pkt->dst_ip, pin_pkt->dst_port, pin_pkt->header.did, c_local_host,
                                  gate);
        pin_pkt->update_packet_time_and_return_timeout();
        // On 0 the network relay has taken the token, so the local handle is reset rather than
        // released.
        if (net->send_tcp_client(node, in_token, pin_pkt) != 0)
            safe_free_token(in_token, __FILE__, __LINE__);
        else
            in_token.reset();
        return;
    }
    if (pin_pkt->src_is_local()) {
        // Reached only from a local request whose pipe opening succeeded, so the object manager is
        // set here.
        interface_pipe* pipe = gp_object_manager->get_object_listen_pipe(proxy);
        if (pipe != nullptr)
            push_connected_report(pipe, pin_pkt, pin_pkt->dst_ip, pin_pkt->dst_port, pin_pkt->header.did,
                                  pin_pkt->src_ip, pin_pkt->header.sport);
    }
    // A stub with no listen pipe is not live locally, so the request is released unanswered.
    if (gp_object_manager == nullptr || gp_object_manager->get_object_listen_pipe(pin_pkt->header.did) == nullptr) {
        safe_free_token(in_token, __FILE__, __LINE__);
        return;
    }
    // The announcement copies the request's header with source and destination swapped, so it goes
    // from the stub back to the proxy. Size 0 leaves out the pid the request carried, and the
    // request's token is released before the announcement is sent.
    struct_token announce;
    proc_alloc_header_force(announce, __FILE__, __LINE__);
    struct_packet* pkt = get_header(announce);
    *pkt = *pin_pkt;
    pkt->set_swap_address(*pin_pkt);
    pkt->header.code = c_mccr_object_create;
    pkt->header.size = 0;
    safe_free_token(in_token, __FILE__, __LINE__);
    send(announce, pkt);
}

// to_remote_stub and the cleanup conditions read the packet before it is routed, because send
// consumes the token. The multicast and information subscriptions tied to the destroyed object are
// removed, then local return pipes get copies and the packet itself goes on.
void class_center_relay::control_object_destroy(struct_token& in_token, struct_packet* pin_pkt) {
    const object_id_t sid = pin_pkt->header.sid;
    if (pin_pkt->src_is_local()) {
        trace(in_token, "control_object_destroy");
        if (gp_object_manager != nullptr) gp_object_manager->close_object(sid);
        proc_unbind_proxy(sid);
    }
    const bool to_remote_stub = pin_pkt->header.is_to_stub() && pin_pkt->dst_is_remote();

    if (pin_pkt->src_is_remote() && pin_pkt->header.is_from_stub())
        erase_multicast_of_remote_stub(pin_pkt);
    else if (pin_pkt->src_is_local() && pin_pkt->header.is_to_stub())
        erase_multicast_of_local_proxy(pin_pkt);
    // Copies of values would otherwise keep going to processes that nobody there waits for.
    if (pin_pkt->header.is_from_stub())
        erase_information_of_stub(struct_server_addr(pin_pkt->src_ip, sid));
    else if (pin_pkt->src_is_local())
        erase_information_of_proxy(sid);

    // The fan-out leaves the token with the caller, so the same token can still be sent next.
    send_to_local_host_broadcast_return(in_token, pin_pkt);
    // The destroy goes out before the connection may close, so the remote stub hears of it.
    send(in_token, pin_pkt);

    // A destroyed proxy of a remote stub gives back, once, the client registration its request
    // made; a proxy that was never registered changes nothing.
    if (to_remote_stub) {
        const auto client = m_client_proxy_map.find(sid);
        if (client != m_client_proxy_map.end()) {
            const struct_node_addr node = client->second;
            m_client_proxy_map.erase(client);
            if (gp_center_network != nullptr) gp_center_network->del_client(node.ip, node.port);
        }
    }
}

// Only a local packet carrying a pid is handled, but the token is always released and
// m_kill_control always set. Packets waiting for the process are drained and its backlogs released
// before the process is closed. Every object it held is then destroyed through
// control_object_destroy, as though the process had sent each destroy itself.
void class_center_relay::control_process_destroy(struct_token& in_token, struct_packet* pin_pkt) {
    int pid = 0;
    if (pin_pkt->src_is_local() && read_process_id(in_token, pid) && gp_object_manager != nullptr) {
        interface_pipe* listen = gp_object_manager->get_process_listen_pipe(pid);
        if (listen != nullptr) {
            drain(listen);
            interface_pipe* ret = gp_object_manager->get_process_return_pipe(pid);
            if (ret != nullptr) drain(ret);
            proc_release_backlog(listen);
            proc_release_backlog(ret);
            gp_object_manager->close_process(pid);
        }
        erase_information_of_process(pid);
        std::vector<object_id_t> ids;
        gp_object_manager->get_all_object_of_process(pid, ids);
        for (object_id_t id : ids) {
            struct_packet* pkt = nullptr;
            // Each copy shares the data block and carries c_kova_err_object_is_not_exist. It is
            // addressed to the proxy's bound stub, or to c_broadcast_proxy_id for an object with
            // no binding.
            struct_token copy = make_copy(in_token, pin_pkt, &pkt);
            pkt->header.code = c_mccr_object_destroy;
            pkt->header.error = c_kova_err_object_is_not_exist;
            pkt->header.sid = id;
            const auto proxy = m_proxy_map.find(id);
            if (proxy != m_proxy_map.end()) {
                pkt->dst_ip = proxy->second.ip;
                pkt->header.did = proxy->second.obj_id;
            } else {
                pkt->header.did = c_broadcast_proxy_id;
            }
            control_object_destroy(copy, pkt);
        }
    }
    safe_free_token(in_token, __FILE__, __LINE__);
    m_kill_control = true;
}

// A new remote client is counted and told of each local stub by a create announcement addressed to
// c_broadcast_proxy_id, sent over the TCP server link; an announcement that cannot be sent is
// released. The data block is released first, so the notice forwarded at the end carries only its
// header.
void class_center_relay::control_tcp_connected_from_client(struct_token& in_token, struct_packet* pin_pkt) {
    trace(in_token, "control_tcp_connected_from_client");
    ++tcp_client_count;
    safe_free_data(in_token, __FILE__, __LINE__);
    if (gp_object_manager != nullptr) {
        std::vector<object_id_t> ids;
        gp_object_manager->get_all_object(ids);
        const struct_node_addr client(pin_pkt->src_ip, pin_pkt->header.sport);
        for (object_id_t id : ids) {
            if (id >= 0x8000) break;  // ascending: the stubs come first
            struct_token copy;
            proc_alloc_header_force(copy, __FILE__, __LINE__);
            struct_packet* pkt = get_header(copy);
            *pkt = *pin_pkt;
            pkt->set_swap_address(*pin_pkt);
            pkt->header.sid = id;
            pkt->header.did = c_broadcast_proxy_id;
            pkt->header.code = c_mccr_object_create;
            pkt->header.size = 0;
            pin_pkt->update_packet_time_and_return_timeout();
            if (gp_center_network == nullptr || gp_center_network->send_tcp_server(client, copy, pkt) != 0)
                safe_free_token(copy, __FILE__, __LINE__);
        }
    }
    send(in_token, pin_pkt);
}

// The count of TCP clients drops by one; the notice is routed on and m_kill_control is set.
void class_center_relay::control_tcp_disconnected_from_client(struct_token& in_token, struct_packet* pin_pkt) {
    trace(in_token, "control_tcp_disconnected_from_client");
    --tcp_client_count;
    send(in_token, pin_pkt);
    m_kill_control = true;
}

void class_center_relay::control_tcp_connected_to_server(struct_token& in_token, struct_packet* pin_pkt) {
    trace(in_token, "control_tcp_connected_to_server");
    send(in_token, pin_pkt);
}

// Every multicast and information subscription involving the lost host is removed before the local
// return pipes are told and the notice is routed on.
void class_center_relay::control_tcp_disconnected_from_server(struct_token& in_token, struct_packet* pin_pkt) {
    trace(in_token, "control_tcp_disconnected_from_server");
    erase_multicast_of_remote_host(pin_pkt);
    erase_information_of_host(pin_pkt->src_ip);
    send_to_local_host_broadcast_return(in_token, pin_pkt);
    send(in_token, pin_pkt);
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
