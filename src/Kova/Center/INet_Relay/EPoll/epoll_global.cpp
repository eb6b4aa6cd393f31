/*
 * Defines the relay's process-wide state and thin helpers around it. The packet-memory wrappers
 * pass this file's name and line to the core's token functions. send_center and hand_over pass
 * packets to the center pipe and release what it refuses. epoll_arm and record_event_taken tell
 * ThreadSanitizer about the hand-over of a record through the kernel, while new_tcp_record and
 * forget_tcp_record keep g_tcp_records in step with every TCP record alive.
 */
#include "Kova/Center/INet_Relay/EPoll/epoll_global.h"

#include <arpa/inet.h>
#include <sys/epoll.h>


#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "Kova/Center/Global/class_payload_buffers.h"
#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/General_Common/IPC/class_room_sender.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

bool g_auto_disconnect = true;
bool g_server_socket_reuse = true;
int g_listen_backlog = 5;
bool g_server_linger_use = false;
int g_server_linger_time = 1024;
bool g_server_nagle_off_use = true;
bool g_client_linger_use = false;
int g_client_linger_time = 1024;
bool g_client_nagle_off_use = true;
Pimo::OS::vimra_clock_t g_timeout_ms = c_default_timeout_ms;

// Listening socket per domain port; request_listen stores -1 here when creating or binding fails.
std::map<Kova::domain_t, int> g_server_map;
udp_map_t g_udp_map;
connect_map_t g_connect_map;
// One record per remote address waiting to connect again; failed_connect_init adds one only when
// the address has none.
connect_map_t g_connect_fail_map;
establish_map_t g_establish_client_map;
establish_map_t g_establish_server_map;
server_map_t g_remote_server_map;
// Guards g_connect_map, g_connect_fail_map and g_establish_client_map.
Pimo::OS::class_thread_lock g_client_lock;
Pimo::OS::class_thread_lock g_establish_server_map_lock;
std::set<struct_epoll_overlapped_tcp*> g_init_server_set;
std::map<Kova::domain_t, struct_epoll_overlapped*> g_listener_map;
std::atomic<bool> g_accept_retry(false);
std::set<struct_epoll_overlapped_tcp*> g_tcp_records;
Pimo::OS::class_thread_lock g_tcp_records_lock;

// Epoll set descriptors, -1 until created.
int epoll_tcp_init = -1;
int epoll_tcp_recv = -1;
int epoll_tcp_send = -1;
int epoll_udp_recv = -1;
int epoll_udp_send = -1;
Pimo::OS::class_thread epoll_thread_tcp_init;
Pimo::OS::class_thread epoll_thread_udp_recv;
Pimo::OS::class_thread epoll_thread_udp_send;
Pimo::OS::class_thread epoll_thread_tcp_recv[8];
Pimo::OS::class_thread epoll_thread_tcp_send[8];
Pimo::OS::class_timer inet_timer;
Kova::struct_token heartbeat_token;
Kova::packet_t* heartbeat_pkt = nullptr;

namespace Mem = Kova::Common::Interface;

Kova::packet_t* get_header(Pimo::Memory::mm_t in_mm) { return Mem::get_header(in_mm); }

Kova::byte_t* get_data(Pimo::Memory::mm_t in_mm) { return static_cast<Kova::byte_t*>(Mem::get_data(in_mm)); }

Kova::packet_t* get_data_packet(const Kova::struct_token& in_token) { return Mem::get_header(in_token.data_mm); }

void alloc_header_force(Kova::struct_token& in_token) { Mem::proc_alloc_header_force(in_token, __FILE__, __LINE__); }

bool alloc_data(Kova::struct_token& in_token, size_t in_size) {
    // Sizes come from the wire: nothing above the limit is ever asked of the memory.
    if (in_size > c_max_tcp_payload) return false;
    // Any result but c_kova_success yields false.
    return Mem::eproc_alloc_data(in_token, in_size, __FILE__, __LINE__) == Kova::c_kova_success;
}

void free_token(Kova::struct_token& in_token) { Mem::safe_free_token(in_token, __FILE__, __LINE__); }

void free_mm(Pimo::Memory::mm_t& in_mm) { Mem::safe_free_mm(in_mm, __FILE__, __LINE__); }

void add_ref(Pimo::Memory::mm_t in_mm) { Mem::safe_add_ref_mm(in_mm, __FILE__, __LINE__); }

void alloc_error_return(const Kova::packet_t& in_pkt, Kova::kova_err_t in_error, Kova::struct_token& out_return) {
    Mem::proc_alloc_error_return(in_pkt, in_error, out_return, __FILE__, __LINE__);
}

// Takes the token by value and owns it either way. On a refused send, the payload buffer tied to
// its header is freed first, read while header_mm is still held, and then the token itself.
int send_center(Kova::struct_token in_token) {
    Kova::Common::Interface::interface_kova_pipe* pipe = Kova::Common::Global::gp_center_pipe;
    if (pipe != nullptr &&
        Kova::General_Common::IPC::class_room_sender(pipe).eproc_send(in_token) == Pimo::OS::c_vimra_success)
        return 0;
    Global::class_payload_buffers::proc_free(get_header(in_token.header_mm));
    free_token(in_token);
    return -1;
}

void hand_over(std::vector<Kova::struct_token>& in_returns) {
    // The result is dropped, since each token is delivered or released inside send_center.
    for (Kova::struct_token& t : in_returns) send_center(t);
    in_returns.clear();
}

void wake_center() {
    // A default-constructed token serves as the wake; its raw bytes are offered with the pipe's
    // waiting limit.
    const Kova::struct_token wake;
    Kova::Common::Interface::interface_kova_pipe* pipe = Kova::Common::Global::gp_center_pipe;
    if (pipe != nullptr) pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&wake), pipe->get_waiting_limit());
}

sockaddr_in make_addr(Kova::ip_t in_ip, Kova::domain_t in_port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // in_ip is stored as given, so it must already be in network order; only the port goes through
    // htons.
    addr.sin_addr.s_addr = in_ip;
    addr.sin_port = htons(in_port);
    return addr;
}

int epoll_arm(int in_set, int in_op, SOCKET in_socket, unsigned in_mask, void* pin_record) {
    epoll_event ev{};
    ev.events = in_mask;
    ev.data.ptr = pin_record;
#if defined(__SANITIZE_THREAD__)
    // Released before epoll_ctl, so the thread that later gets the event and calls
    // record_event_taken acquires everything written to the record up to here.
    __tsan_release(pin_record);  // taken by record_event_taken
#endif
    // Any epoll_ctl failure becomes -1, leaving errno as the call set it.
    return epoll_ctl(in_set, in_op, in_socket, &ev) == 0 ? 0 : -1;
}

void record_event_taken(void* pin_record) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(pin_record);
#else
    (void)pin_record;
#endif
}

struct_epoll_overlapped_tcp* new_tcp_record(SOCKET in_socket, enum_socket_type in_type,
                                            const Kova::struct_node_addr& in_local,
                                            const Kova::struct_node_addr& in_remote) {
    struct_epoll_overlapped_tcp* p = new struct_epoll_overlapped_tcp(in_socket, in_type, in_local, in_remote);
    Pimo::OS::class_locker lock(g_tcp_records_lock);
    // Inserted under the lock only once fully constructed, so a finalize walking the set sees
    // complete records.
    g_tcp_records.insert(p);
    return p;
}

void forget_tcp_record(struct_epoll_overlapped_tcp* pin_record) {
    Pimo::OS::class_locker lock(g_tcp_records_lock);
    // Erases only; the caller still deletes the record.
    g_tcp_records.erase(pin_record);
}

Pimo::OS::vimra_clock_t now_ms() { return Pimo::OS::vimra_clock(); }

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
