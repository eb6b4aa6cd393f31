/*
 * Sets up the network relay and serves the rest of the center through it. read_config and
 * initialize prepare the settings, the heartbeat packet and five epoll sets. add_server opens each
 * domain port, start launches the worker threads and timer, stop ends them, and finalize releases
 * what is left. The send functions queue packets on established connections. add_client and
 * del_client count the users of each remote center and open or close its outgoing connection.
 * Wherever a connection map and a record's send_queue_lock are both taken, the map lock comes
 * first.
 */
#include "Kova/Center/INet_Relay/inet_relay.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cctype>
#include <cfloat>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "Kova/Center/INet_Relay/EPoll/epoll_global.h"
#include "Kova/Center/INet_Relay/EPoll/epoll_tcp_method.h"
#include "Kova/Center/INet_Relay/EPoll/epoll_thread.h"
#include "Kova/Center/INet_Relay/EPoll/epoll_udp_method.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Pimo/OS/Linux/class_locker.h"
#include "Pimo/Utility/pimo_error_hook.h"

namespace Kova {
namespace Center {
namespace INet_Relay {

using namespace EPoll;
using Pimo::OS::class_locker;

const char* const str_config_path = "../Config/kova.ini";

namespace {

// Anything but "no", in any letter case, reads as yes: "No" gives false, while "off" or "0" gives
// true.
bool yes_no(const boost::property_tree::ptree& in_tree, const char* in_key) {
    std::string value = in_tree.get<std::string>(std::string("KOVA.") + in_key);
    for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value != "no";
}

// A decimal integer, or the reader's bad-data error.
int integer(const boost::property_tree::ptree& in_tree, const char* in_key) {
    const std::string value = in_tree.get<std::string>(std::string("KOVA.") + in_key);
    std::istringstream in(value);
    int result = 0;
    in >> result;
    // Trailing whitespace is allowed, other trailing text is not: "12 " gives 12, while "12x" or
    // an empty value throws.
    if (in.fail() || !(in >> std::ws).eof())
        throw boost::property_tree::ptree_bad_data(std::string("conversion of ") + in_key + " failed", value);
    return result;
}

// Queues a packet on a connection whose send_queue_lock the caller holds: a one-way packet by
// the bounds of its queue (class_link_queue), anything else ahead of those. c_link_refused when
// the packet stays the caller's.
int queue_packet(tcp_t* p, Kova::struct_token& io_token, Kova::struct_packet* pin_pkt) {
    // Stamped before the packet is queued, whether or not the one-way queue takes it.
    p->send_clk.store(now_ms(), std::memory_order_relaxed);
    // The source port is the local gate port learned on this connection.
    pin_pkt->set_src_port(p->gate_port_of_local);
    if (!class_link_queue::is_one_way(*pin_pkt)) {
        queue_on_connection(p, io_token, pin_pkt, true);
        return 0;
    }
    return queue_one_way(p, io_token, pin_pkt, true) == class_link_queue::enum_offer::refuse ? c_link_refused : 0;
}

// Queues a packet on the established connection to in_dst of one map (outgoing or accepted).
// The map lock stays held while the packet is queued, so the connection cannot be withdrawn in
// between.
int send_tcp_established(Pimo::OS::class_thread_lock& in_map_lock, establish_map_t& in_map,
                         Kova::struct_node_addr in_dst, Kova::struct_token& in_token, Kova::struct_packet* pin_pkt) {
    class_locker lock(in_map_lock);
    auto it = in_map.find(in_dst);
    // Neither the map nor the record is changed when the destination has no connection.
    if (it == in_map.end()) return -1;
    tcp_t* p = it->second;
    class_locker queue_lock(p->send_queue_lock);
    // Closing (its last user has left, or its receive has ended): it must not swallow the packet.
    if (p->b_remove_client || p->recv_ended) return -1;
    return queue_packet(p, in_token, pin_pkt);
}

// An optional key: in_default when the file lacks it; otherwise a number above 0, or the
// reader's bad-data error.
int optional_positive(const boost::property_tree::ptree& in_tree, const char* in_key, int in_default) {
    // Only an absent key takes the default; a present but empty or non-numeric value still throws
    // through integer.
    if (!in_tree.get_child_optional(std::string("KOVA.") + in_key)) return in_default;
    const int value = integer(in_tree, in_key);
    if (value <= 0)
        throw boost::property_tree::ptree_bad_data(std::string(in_key) + " must be above 0", value);
    return value;
}

void close_sets() {
    // Closes whichever sets were created and marks all five as -1, so a second call does nothing.
    for (int* set : {&epoll_tcp_send, &epoll_tcp_recv, &epoll_tcp_init, &epoll_udp_send, &epoll_udp_recv}) {
        if (*set != -1 && ::close(*set) != 0) Pimo::Utility::print_error(__FILE__, __LINE__);
        *set = -1;
    }
}

}  // namespace

void read_config(const char* in_path) {
    boost::property_tree::ptree tree;
    try {
        // Only a file that cannot be read or parsed falls back to the built-in values below; a
        // missing key throws instead.
        boost::property_tree::ini_parser::read_ini(in_path, tree);
    } catch (const boost::property_tree::ini_parser_error&) {
        g_auto_disconnect = true;
        g_server_socket_reuse = true;
        g_listen_backlog = 5;
        g_server_linger_use = false;
        g_server_linger_time = 1024;
        g_server_nagle_off_use = true;
        g_client_linger_use = false;
        g_client_linger_time = 1024;
        g_client_nagle_off_use = true;
        g_timeout_ms = c_default_timeout_ms;
        return;
    }
    // A readable file must carry every key: the reader's error leaves this function.
    g_auto_disconnect = yes_no(tree, "AUTO_DISCONNECT");
    g_server_socket_reuse = yes_no(tree, "SERVER_SOCKET_REUSE");
    g_listen_backlog = integer(tree, "SERVER_LISTEN_BACKLOG");
    g_server_linger_use = yes_no(tree, "SERVER_LINGER_USE");
    g_server_linger_time = integer(tree, "SERVER_LINGER_TIME");
    g_server_nagle_off_use = yes_no(tree, "SERVER_NAGLE_OFF_USE");
    g_client_linger_use = yes_no(tree, "CLIENT_LINGER_USE");
    g_client_linger_time = integer(tree, "CLIENT_LINGER_TIME");
    g_client_nagle_off_use = yes_no(tree, "CLIENT_NAGLE_OFF_USE");
    g_timeout_ms = static_cast<Pimo::OS::vimra_clock_t>(
        optional_positive(tree, "CONNECTION_TIMEOUT_MS", static_cast<int>(c_default_timeout_ms)));
}

int initialize() {
    // The cpu rate is measured before anything reads the millisecond clock.
    Pimo::OS::vimra_update_cpu_hz();  // the millisecond clock of the timer and the records
    // Built once here and freed in finalize.
    alloc_header_force(heartbeat_token);
    heartbeat_pkt = get_header(heartbeat_token.header_mm);
    *heartbeat_pkt = Kova::packet_t();
    heartbeat_pkt->initialize_packet(Kova::c_local_host, 0, DBL_MAX);
    heartbeat_pkt->set_source(0, 0, 0);
    heartbeat_pkt->set_destination(0, 0, 0);
    heartbeat_pkt->initialize_header(0, 0, Kova::c_mt_null, 0, Kova::c_kova_err_none);
    read_config(str_config_path);
    // If any set cannot be created, the sets made so far are closed and a string literal is
    // thrown.
    for (int* set : {&epoll_tcp_init, &epoll_tcp_recv, &epoll_tcp_send, &epoll_udp_recv, &epoll_udp_send}) {
        *set = epoll_create1(0);
        if (*set == -1) {
            Pimo::Utility::print_error("epoll_create 에러");
            close_sets();  // finalize is not called after a failed initialize
            throw "epoll_create 에러";
        }
    }
    return 0;
}

int add_server(unsigned short in_port) {
    int result = udp_initialize(in_port);
    if (result != 0) return result;
    // If listening fails, the UDP socket just opened is closed again, so the port is left as it
    // was.
    result = request_listen(in_port);
    if (result != 0) udp_finalize();
    return result;
}

int start() {
    epoll_thread_udp_recv.eproc_create(epoll_thread_udp_recv_entry, nullptr);
    epoll_thread_udp_send.eproc_create(epoll_thread_udp_send_entry, nullptr);
    epoll_thread_tcp_init.eproc_create(epoll_thread_tcp_init_entry, nullptr);
    epoll_thread_tcp_recv[0].eproc_create(epoll_thread_tcp_recv_entry, nullptr);
    epoll_thread_tcp_send[0].eproc_create(epoll_thread_tcp_send_entry, nullptr);
    // The timer is started last here and stopped first in stop.
    inet_timer.eproc_create(1.0, timer_inet, nullptr);
    return 0;
}

int stop() {
    // The timer goes first so it stops acting on connections while the threads are being ended.
    inet_timer.proc_destroy();
    // One unconnected TCP socket (protocol 6) serves as the wake-up for every set.
    const int wake = ::socket(AF_INET, SOCK_STREAM, 6);
    struct entry_t {
        int set;
        Pimo::OS::class_thread* thread;
    };
    // Sets are handled in this order: init, then UDP receive and send, then TCP receive before TCP
    // send.
    const entry_t order[] = {{epoll_tcp_init, &epoll_thread_tcp_init},
                             {epoll_udp_recv, &epoll_thread_udp_recv},
                             {epoll_udp_send, &epoll_thread_udp_send},
                             {epoll_tcp_recv, &epoll_thread_tcp_recv[0]},
                             {epoll_tcp_send, &epoll_thread_tcp_send[0]}};
    for (const entry_t& e : order) {
        if (e.set == -1) continue;
        // The wake socket is added with a null data word, then the set's thread is awaited if it
        // was ever created; a set that was never created is skipped.
        if (epoll_arm(e.set, EPOLL_CTL_ADD, wake, EPOLLOUT, nullptr) != 0) Pimo::Utility::print_error(__FILE__, __LINE__);
        if (e.thread->is_created()) e.thread->proc_wait_exit();
    }
    if (wake >= 0) ::close(wake);
    return 0;
}

int finalize() {
    // Must follow stop: the sets are closed only once no thread waits on them.
    close_sets();
    udp_finalize();
    for (auto& entry : g_server_map) {
        ::shutdown(entry.second, SHUT_RD);
        if (entry.second != -1) {
            ::close(entry.second);
            entry.second = -1;
        }
    }
    // The listener records are deleted and the map is emptied, so nothing keeps pointers to them.
    for (auto& entry : g_listener_map) delete entry.second;
    g_listener_map.clear();
    // The threads have ended: every connection record left, at whatever stage, is released here
    // with its queued packets and acknowledgement references.
    std::vector<tcp_t*> records;
    {
        class_locker lock(g_tcp_records_lock);
        // The records are copied out under their lock and deleted only after every map is cleared,
        // so no map is left holding a freed record.
        records.assign(g_tcp_records.begin(), g_tcp_records.end());
    }
    {
        class_locker lock(g_client_lock);
        g_connect_map.clear();
        g_connect_fail_map.clear();
        g_establish_client_map.clear();
    }
    {
        class_locker lock(g_establish_server_map_lock);
        g_establish_server_map.clear();
        g_init_server_set.clear();
    }
    for (tcp_t* p : records) delete_overlapped(p);
    g_remote_server_map.clear();
    // After this, heartbeat_pkt points nowhere until initialize runs again.
    free_token(heartbeat_token);
    heartbeat_pkt = nullptr;
    return 0;
}

int send_tcp_client(Kova::struct_node_addr in_dst, Kova::struct_token& in_token, Kova::struct_packet* pin_pkt) {
    return send_tcp_established(g_client_lock, g_establish_client_map, in_dst, in_token, pin_pkt);
}

int send_tcp_server(Kova::struct_node_addr in_dst, Kova::struct_token& in_token, Kova::struct_packet* pin_pkt) {
    return send_tcp_established(g_establish_server_map_lock, g_establish_server_map, in_dst, in_token, pin_pkt);
}

int send_tcp_broadcast(Kova::struct_token& in_token, Kova::struct_packet* pin_pkt) {
    class_locker lock(g_establish_server_map_lock);
    for (auto& entry : g_establish_server_map) {
        tcp_t* p = entry.second;
        // Each connection gets its own header, copied from the caller's and addressed to that
        // peer. The data block is shared through one extra reference, so the caller's token stays
        // whole.
        Kova::struct_token copy;
        alloc_header_force(copy);
        Kova::packet_t* pkt = get_header(copy.header_mm);
        *pkt = *pin_pkt;
        pkt->p_data = nullptr;
        copy.data_mm = in_token.data_mm;
        add_ref(copy.data_mm);
        pkt->set_destination(p->remote_addr.ip, p->remote_addr.port, pin_pkt->header.did);
        class_locker queue_lock(p->send_queue_lock);
        // A copy that does not find its place is not answered: the caller answers the packet.
        if (p->recv_ended || queue_packet(p, copy, pkt) != 0) free_token(copy);
    }
    return 0;
}

namespace {

bool mark_links_behind(Pimo::OS::class_thread_lock& in_map_lock, establish_map_t& in_map,
                       Common::Global::class_behind_clock::clock_t::time_point in_now, double* pio_wait_s) {
    bool pressing = false;
    class_locker lock(in_map_lock);
    for (auto& entry : in_map) {
        class_locker queue_lock(entry.second->send_queue_lock);
        // The call comes before the || so that every connection is marked, even after one has
        // already been found pressing.
        pressing = entry.second->one_way.proc_mark_behind(in_now, pio_wait_s) || pressing;
    }
    return pressing;
}

}  // namespace

bool is_link_pressing(double* pio_wait_s) {
    // Cheap exit that takes no lock while no queue presses.
    if (class_link_queue::get_pressing_count() == 0) return false;
    const auto now = Common::Global::class_behind_clock::clock_t::now();
    const bool client = mark_links_behind(g_client_lock, g_establish_client_map, now, pio_wait_s);
    const bool server = mark_links_behind(g_establish_server_map_lock, g_establish_server_map, now, pio_wait_s);
    // A connection withdrawn while it pressed ends its press as it goes.
    return (client || server) && class_link_queue::get_pressing_count() != 0;
}

int add_client(Kova::ip_t in_ip, unsigned short in_port) {
    const Kova::struct_node_addr key(in_ip, in_port);
    auto it = g_remote_server_map.find(key);
    // A second user of the same remote center only raises its count.
    if (it != g_remote_server_map.end()) {
        ++it->second;
        return 0;
    }
    tcp_t* p = new_tcp_record(-1, c_socket_init_client, Kova::struct_node_addr(), key);
    if (request_connect(p) != 0) {
        bool keep;
        {
            class_locker lock(g_client_lock);
            // insert fails if the address is already in the failure map; the new record is then
            // deleted, and the one already held is kept.
            keep = g_connect_fail_map.insert(std::make_pair(key, p)).second;
        }
        if (!keep) delete_overlapped(p);
    }
    // Counted as one user even when the connect failed, since the failed record stays for
    // reconnection.
    g_remote_server_map[key] = 1;
    return 0;
}

int del_client(Kova::ip_t in_ip, unsigned short in_port) {
    const Kova::struct_node_addr key(in_ip, in_port);
    auto it = g_remote_server_map.find(key);
    if (it == g_remote_server_map.end()) return 0;
    // Only the last user's departure affects the connections.
    if (--it->second > 0) return 0;
    g_remote_server_map.erase(it);
    tcp_t* release = nullptr;
    {
        class_locker lock(g_client_lock);
        auto est = g_establish_client_map.find(key);
        if (est != g_establish_client_map.end()) {
            tcp_t* p = est->second;
            p->send_clk.store(now_ms(), std::memory_order_relaxed);
            class_locker queue_lock(p->send_queue_lock);
            p->b_remove_client = true;
            // What the last user sent goes before the close marker.
            flush_one_way(p);
            // An empty token with no packet queued after the flushed one-way packets acts as the
            // close marker.
            queue_on_connection(p, Kova::struct_token(), nullptr);
        }
        auto con = g_connect_map.find(key);
        if (con != g_connect_map.end()) {
            tcp_t* p = con->second;
            p->send_clk.store(now_ms(), std::memory_order_relaxed);
            class_locker queue_lock(p->send_queue_lock);
            p->b_remove_client = true;
            // Ends the connect or the init exchange at once; the failure path then releases
            // the record instead of keeping it for reconnection.
            if (p->socket >= 0) ::shutdown(p->socket, SHUT_RDWR);
        }
        auto fail = g_connect_fail_map.find(key);
        if (fail != g_connect_fail_map.end()) {
            // Never connected: the record is taken out of the failure map and deleted after
            // g_client_lock is released.
            release = fail->second;
            g_connect_fail_map.erase(fail);
        }
    }
    if (release) delete_overlapped(release);
    return 0;
}

unsigned short get_gate_port_of_local(Kova::struct_node_addr in_remote) {
    class_locker lock(g_client_lock);
    auto it = g_establish_client_map.find(in_remote);
    // 0 when no outgoing connection to in_remote is established.
    return it == g_establish_client_map.end() ? 0 : it->second->gate_port_of_local;
}

}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
