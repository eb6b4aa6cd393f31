// The center thread's relay: routes every packet of the domain to local pipes, to the
// network relay, or back to its sender as an error return, and keeps the subscription
// and proxy tables. Only the center thread uses it, so nothing here is locked.
//
// Every routing operation consumes the token it is given: pushed into a pipe, taken
// by the network relay, turned into an error return, or released.
#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Kova/Center/Center_Relay/center_relay_typedef.h"
#include "Kova/Center/Center_Relay/class_batch_stages.h"
#include "Kova/Center/Center_Relay/class_bound_proxies.h"
#include "Kova/Center/Center_Relay/class_pipe_backlogs.h"
#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/struct_token.h"
#include "Pimo/IPC/interface_pipe.h"
#include "Pimo/OS/Linux/vimra_time.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

class class_center_relay {
public:
    bool m_kill_control;  // set by the process-destroy and client-disconnect handlers
    multicast_map_t multicast_map;
    information_map_t information_map;
    multicast_smap_t multicast_smap;
    multicast_pmap_t multicast_pmap;
    // Written through proc_bind_proxy and proc_unbind_proxy only, which keep the index of
    // the proxies by stub in step with it.
    proxy_map_t m_proxy_map;
    // The subscriptions information_map counts, by local proxy: what each one's end takes back.
    proxy_information_map_t proxy_information_map;

    // Remote centers connected to this one as TCP clients.
    static int tcp_client_count;

    // in_backlog_capacity: the packets each backlog for a full pipe keeps in its ring.
    explicit class_center_relay(std::size_t in_backlog_capacity = Common::Global::c_backlog_capacity);
    ~class_center_relay();
    class_center_relay(const class_center_relay&) = delete;
    class_center_relay& operator=(const class_center_relay&) = delete;

    // Per-packet entry; returns 0.
    int eproc_relay_from_kova_to_kova(struct_token& in_token, struct_packet* pin_pkt);

    // Ends every retry loop of the center thread (the token in hand is released) and
    // wakes a delay; set before the center thread is joined.
    void proc_stop();

    // Packets kept for full pipes of local processes, with their pressure (class_pipe_backlogs).
    // The center thread retries them after each token it takes, the empty token a process sends
    // when its pipe has drained to half included, and every c_room_retry_s while it has nothing
    // else to do (should a wake have found the center pipe full). While a backlog presses, the
    // center thread takes nothing from its center pipe.
    bool has_backlog() const { return m_backlogs.has_backlog(); }
    void proc_retry_backlogs() { m_backlogs.proc_retry_all(); }
    void proc_mark_behind(double* pout_wait_s = nullptr) { m_backlogs.proc_mark_behind(pout_wait_s); }
    bool is_pressing() const { return m_backlogs.is_pressing(); }
    // Events dropped because their process's backlog was at its bound, and values and
    // commands that replaced an older one of their stream there, since the start.
    std::size_t get_dropped_count() const { return m_backlogs.get_dropped_count(); }
    std::size_t get_replaced_count() const { return m_backlogs.get_replaced_count(); }
    // Packets without an error form (values, and past the room beyond the ring the ends of
    // relations) that found their process's backlog full, since the start.
    std::size_t get_refused_count() const { return m_backlogs.get_refused_count(); }
    // The process of the pipe is gone: what waited for it comes back to its senders as
    // c_kova_err_object_is_not_exist (when its type has an error form) and the room goes.
    void proc_release_backlog(Pimo::IPC::interface_pipe* pin_pipe) { m_backlogs.proc_release(pin_pipe); }
    // Batches (class_batch_stages): between proc_begin_batch and proc_end_batch the copies of
    // the fan-outs wait per pipe and go in together. Control packets, which may close pipes,
    // find nothing waiting.
    void proc_begin_batch() { m_stages.proc_begin(); }
    void proc_end_batch() { m_stages.proc_end(); }
    bool is_stopping() const { return m_stop.load(std::memory_order_relaxed); }
    // Sleeps up to in_seconds; returns early once stopping.
    void proc_wait_stop(double in_seconds);

    // Routing.
    void send(struct_token& in_token, struct_packet* pin_pkt);
    void send_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt);
    void send_listen_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt);
    void send_return_to_local_host_object(struct_token& in_token, struct_packet* pin_pkt);
    // The fan-outs leave the incoming token with the caller, unless in_take: then the last
    // pipe gets the packet itself instead of a copy.
    void send_to_local_host_broadcast_listen(struct_token& in_token, struct_packet* pin_pkt, bool in_take = false);
    void send_to_local_host_broadcast_return(struct_token& in_token, struct_packet* pin_pkt);
    void send_to_local_host_broadcast_object_for_information(struct_token& in_token, struct_packet* pin_pkt,
                                                             bool in_take = false);
    void send_to_remote_host(struct_token& in_token, struct_packet* pin_pkt);
    void end_udp_posts(const struct_packet* pin_pkt);
    void send_to_udp(struct_token& in_token, struct_packet* pin_pkt);
    void send_to_tcp(struct_token& in_token, struct_packet* pin_pkt);
    void send_to_broadcast_tcp(struct_token& in_token, struct_packet* pin_pkt);
    void process_failed_token(struct_token& in_token, struct_packet* pin_pkt, kova_err_t in_error);

    // Subscription hooks: they only read the packet.
    void confirm_information(const struct_packet* pin_pkt);
    void disconnect_information(const struct_packet* pin_pkt);
    void shutdown_information(const struct_packet* pin_pkt);
    // False when the group could not be joined: nothing is recorded then.
    bool confirm_multicast(const struct_packet* pin_pkt);
    void disconnect_multicast(const struct_packet* pin_pkt);
    void shutdown_multicast(const struct_packet* pin_pkt);
    void erase_information(object_id_t in_id, const struct_server_addr& in_stub, msg_code_t in_code);
    void erase_multicast(domain_t in_port, ip_t in_if, object_id_t in_proxy, ip_t in_stub_ip, object_id_t in_stub_id,
                         msg_code_t in_code);
    // Clean-ups run by the control handlers.
    void erase_multicast_of_remote_stub(const struct_packet* pin_pkt);
    void erase_multicast_of_local_proxy(const struct_packet* pin_pkt);
    void erase_multicast_of_remote_host(const struct_packet* pin_pkt);
    // Every information subscription counted for a dead process, a destroyed local
    // proxy, a destroyed stub, the stubs of a host whose link is gone.
    void erase_information_of_process(int in_pid);
    void erase_information_of_proxy(object_id_t in_proxy);
    void erase_information_of_stub(const struct_server_addr& in_stub);
    void erase_information_of_host(ip_t in_stub_ip);

    // A local proxy asked for in_stub (and is no more bound to a stub it asked for before);
    // a local proxy is gone.
    void proc_bind_proxy(object_id_t in_proxy, const struct_server_addr& in_stub);
    void proc_unbind_proxy(object_id_t in_proxy);

    // Control handlers.
    void control(struct_token& in_token, struct_packet* pin_pkt);
    void control_object_request(struct_token& in_token, struct_packet* pin_pkt);
    void control_object_create(struct_token& in_token, struct_packet* pin_pkt);
    void control_object_destroy(struct_token& in_token, struct_packet* pin_pkt);
    void control_process_destroy(struct_token& in_token, struct_packet* pin_pkt);
    void control_tcp_connected_from_client(struct_token& in_token, struct_packet* pin_pkt);
    void control_tcp_disconnected_from_client(struct_token& in_token, struct_packet* pin_pkt);
    void control_tcp_connected_to_server(struct_token& in_token, struct_packet* pin_pkt);
    void control_tcp_disconnected_from_server(struct_token& in_token, struct_packet* pin_pkt);

private:
    // The subscription hooks of the per-packet entry, by message type; false for a
    // confirm whose group could not be joined.
    bool run_subscription_hooks(const struct_packet* pin_pkt);
    // A confirm whose subscription this host cannot serve: a reject to the proxy and
    // a shutdown to the stub, both carrying in_error.
    void refuse_confirm(struct_token& in_token, struct_packet* pin_pkt, kova_err_t in_error);
    // Takes out every counted subscription for which in_which(proxy, record, key) holds.
    template <typename which_t>
    void erase_information_where(which_t in_which);
    // A new token whose header block holds a copy of in_pkt and which shares in_token's data block.
    struct_token make_copy(const struct_token& in_token, const struct_packet* pin_pkt, struct_packet** pout_pkt);
    void push_to_local_object(struct_token& in_token, struct_packet* pin_pkt, bool in_listen);
    // Pushes into a local process's pipe and consumes the token. A request (in_request) that
    // finds c_request_queue_limit packets waiting is answered with busy node at once; any
    // other packet that finds the pipe full waits in the pipe's backlog, by the backlog's
    // rules at its bounds. A pipe with packets kept for it takes nothing past them.
    void push_to_pipe(Pimo::IPC::interface_pipe* pin_pipe, struct_token& in_token, struct_packet* pin_pkt,
                      bool in_request);
    // The pipes of one fan-out and its copies: the relay's own lists, kept from packet to
    // packet so that a fan-out allocates nothing, or lists of its own for a fan-out inside one.
    class class_fan_out {
    public:
        explicit class_fan_out(class_center_relay& in_relay);
        ~class_fan_out();
        class_fan_out(const class_fan_out&) = delete;
        class_fan_out& operator=(const class_fan_out&) = delete;
        std::vector<Pimo::IPC::interface_pipe*>& pipes();
        std::vector<struct_token>& tokens();

    private:
        class_center_relay& m_relay;
        bool m_own;
        std::vector<Pimo::IPC::interface_pipe*> m_pipes;
        std::vector<struct_token> m_tokens;
    };
    void copy_to_pipes(struct_token& in_token, struct_packet* pin_pkt, class_fan_out& in_fan_out, bool in_take);
    // Pushes a header-only 0x8007 report into a proxy's listen pipe.
    void push_connected_report(Pimo::IPC::interface_pipe* pin_pipe, struct_packet* pin_request, ip_t in_src_ip,
                               domain_t in_src_port, object_id_t in_src_id, ip_t in_dst_ip, domain_t in_dst_port);
    // Reads the process id at the front of the data block; false without a 4-byte payload.
    static bool read_process_id(const struct_token& in_token, int& pout_pid);

    // Local proxies that made an add_client, and the remote center they use.
    std::map<object_id_t, struct_node_addr> m_client_proxy_map;
    class_bound_proxies m_bound_proxies;  // m_proxy_map by stub
    class_pipe_backlogs m_backlogs;
    class_batch_stages m_stages;  // after the backlogs, which it asks
    std::vector<Pimo::IPC::interface_pipe*> m_fan_out_pipes;
    std::vector<struct_token> m_fan_out_tokens;
    int m_fan_out_depth;
    std::atomic<bool> m_stop;
    std::mutex m_stop_mutex;
    std::condition_variable m_stop_cv;
};

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
