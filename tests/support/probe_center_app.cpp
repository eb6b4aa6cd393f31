// Stands in for the programs around a center, using the protocol core directly.
//   probe_center_app host                  creates the packet memory, debug and service channels
//   probe_center_app app <domain>          an application: listen and return pipes, the center pipe
//   probe_center_app kill <domain>         sets the center's stop event and exits
// Commands (stdin), each answered by one line:
//   host: service [timeout] | debug <kind> [timeout] | blocks | die | exit
//   app:  stub <id> | stubs <first> <count> | proxy <id> <ip> <stub> | destroy <id> <ip> <did>
//         send <type> <sid> <ip> <did> <size> [code] | sendif <interface ip> <type> ... | recv listen|return [timeout] | drain | reply | delay <s> | die | exit
#include <arpa/inet.h>
#include <unistd.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/struct_debug_token.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/General_Common/IPC/abstract_center_ipc.h"
#include "Kova/General_Common/IPC/class_debug_ipc.h"
#include "Kova/General_Common/IPC/class_process_listen_ipc.h"
#include "Kova/General_Common/IPC/class_process_return_ipc.h"
#include "Kova/General_Common/IPC/class_service_ipc.h"
#include "Kova/General_Common/IPC/kova_named_objects.h"
#include "Kova/General_Common/IPC/struct_service_token.h"
#include "Kova/General_Common/Memory/class_kova_memory.h"
#include "Pimo/OS/Linux/class_event.h"
#include "Pimo/OS/Linux/vimra_time.h"
#include "probe_main.h"

using namespace Kova;
using namespace Kova::Common::Interface;
using namespace Kova::General_Common::IPC;
using namespace kova_probe;

namespace {

// Pipes take tokens as raw bytes, so this casts any token's address to the byte pointer they
// expect.
Pimo::byte_t* bytes(void* p) { return static_cast<Pimo::byte_t*>(p); }

// One application process of a domain: it opens the host's packet memory, creates its own listen
// and return pipes, opens the domain's center pipe, and then answers stdin commands that build
// packets and push them to the center or read what comes back.
class app {
public:
    explicit app(domain_t in_domain) : m_domain(in_domain) {}

    // Waits with no limit for the host's packet memory, retrying every 0.05 s. Then it creates
    // both pipes with depth 16 and waits for the center pipe until vimra_clock passes 5000 beyond
    // its start. It returns false if either pipe fails or the center never opens.
    bool start() {
        while (m_memory.eproc_open() != Pimo::OS::c_vimra_success) Pimo::OS::rtsleep(0.05);
        // Published only after the open succeeded, so gp_memory never points at memory that is not
        // yet open.
        Kova::Common::Global::gp_memory = &m_memory;
        Pimo::OS::vimra_update_cpu_hz();
        const Pimo::OS::process_id_t pid = getpid();
        // Both pipes are keyed by this process id, the same id control() writes into object create
        // and request packets.
        if (m_listen.eproc_create(pid, 16) != 0 || m_return.eproc_create(pid, 16) != 0) return false;
        const double until = Pimo::OS::vimra_clock() + 5000.0;
        while (m_center.eproc_open(m_domain) != Pimo::OS::c_vimra_success) {
            if (Pimo::OS::vimra_clock() > until) return false;
            Pimo::OS::rtsleep(0.05);
        }
        return true;
    }

    // Allocates a header block and stamps it with the local host, the current CPU clock and
    // in_limit. Source and destination both take m_domain. A data block is added only when in_size
    // is nonzero.
    struct_token packet(ip_t in_src, object_id_t in_sid, ip_t in_dst, object_id_t in_did, msg_type_t in_type,
                        msg_code_t in_code, size_t in_size, double in_limit) {
        struct_token t;
        proc_alloc_header_force(t, __FILE__, __LINE__);
        struct_packet* p = get_header(t);
        // Zeroed first so that fields the initializers leave alone hold 0 and not whatever the
        // shared block held before.
        std::memset(static_cast<void*>(p), 0, sizeof(*p));
        p->initialize_packet(c_local_host, Pimo::OS::vimra_cpu_clock(), in_limit);
        p->initialize_header(static_cast<pksize_t>(in_size), 1, in_type, in_code, 0);
        p->set_source(in_src, m_domain, in_sid);
        p->set_destination(in_dst, m_domain, in_did);
        if (in_size != 0) {
            proc_alloc_data_force(t.data_mm, in_size, __FILE__, __LINE__);
            // Every payload byte is 0x5A, so a receiver sees known content of the requested size.
            std::memset(get_data(t), 0x5A, in_size);
        }
        return t;
    }
    // A control packet; with in_pid it carries the process id in a data block and size 0.
    struct_token control(object_id_t in_sid, ip_t in_dst, object_id_t in_did, msg_code_t in_code, bool in_pid) {
        // Control packets have header size 0 and the largest limit a double holds.
        struct_token t = packet(c_local_host, in_sid, in_dst, in_did, c_mt_ctrl, in_code, 0, DBL_MAX);
        if (in_pid) {
            // An 8-byte block holds the 4-byte pid; the header size stays 0 because packet() was
            // given 0.
            proc_alloc_data_force(t.data_mm, 8, __FILE__, __LINE__);
            const std::int32_t pid = getpid();
            std::memcpy(get_data(t), &pid, sizeof(pid));
        }
        return t;
    }
    // Retries every 1 ms for as long as the center pipe reports busy. Any other failure releases
    // the token, because the pipe never took it. A result of 0 means the pipe now holds it.
    int push(struct_token& in_token) {
        for (;;) {
            const int r = m_center.eproc_send(bytes(&in_token), 0);
            if (r != Pimo::OS::c_vimra_busy) {
                if (r != 0) safe_free_token(in_token, __FILE__, __LINE__);
                return r;
            }
            Pimo::OS::rtsleep(0.001);
        }
    }
    // Prints the received header fields and whether a data block came along, then releases the
    // token. A timeout or error gives "none <code>".
    std::string recv(Pimo::IPC::class_shared_pipe& in_pipe, double in_timeout) {
        struct_token t;
        const int r = in_pipe.eproc_receive_timeout(bytes(&t), in_timeout);
        if (r != 0) return "none " + std::to_string(r);
        const struct_packet* p = get_header(t);
        std::ostringstream out;
        out << "got " << int(p->header.type) << " " << p->header.code << " " << p->header.error << " "
            << p->header.sid << " " << p->header.did << " " << p->header.size << " " << (t.data_mm ? "data" : "nodata");
        safe_free_token(t, __FILE__, __LINE__);
        return out.str();
    }
    // Waits up to 10 s on the listen pipe. The packet is turned around with
    // backward_return_switch, restamped with a fresh clock and a 10 s limit, and pushed back. The
    // answer reports the original type and the push result.
    std::string reply() {
        struct_token t;
        if (m_listen.eproc_receive_timeout(bytes(&t), 10.0) != 0) return "none";
        struct_packet* p = get_header(t);
        const int type = p->header.type;
        p->backward_return_switch();
        p->initialize_packet(c_local_host, Pimo::OS::vimra_cpu_clock(), 10.0);
        return "replied " + std::to_string(type) + " " + std::to_string(push(t));
    }

    // probe_main blocks until "exit". Only then is the center pipe closed and this process's own
    // pipes destroyed.
    void run() {
        probe_commands commands;
        commands.add_members(this, {{"stub", &app::stub},           {"stubs", &app::stubs},
                                    {"proxy", &app::control_of},    {"destroy", &app::control_of},
                                    {"send", &app::send},           {"sendif", &app::send},
                                    {"recv", &app::receive},        {"drain", &app::drain},
                                    {"reply", &app::reply_one},     {"delay", &app::delay},
                                    {"die", &app::die}});
        kova_probe::probe_main(commands);
        m_center.proc_close();
        m_listen.proc_destroy();
        m_return.proc_destroy();
    }

private:
    void stub(probe_line& in) {
        unsigned id = 0;
        in >> id;
        // Announces a stub with the given id to every proxy, through the broadcast address and
        // broadcast proxy id.
        struct_token t = control(id, c_broadcast_ip, c_broadcast_proxy_id, c_mccr_object_create, true);
        say("sent " + std::to_string(push(t)));
    }
    void stubs(probe_line& in) {
        unsigned first = 0, count = 0;
        in >> first >> count;
        int r = 0;
        // Push results are OR-ed, so "sent 0" means every packet went out. Any nonzero value shows
        // a failure without saying which packet failed.
        for (unsigned i = 0; i < count; ++i) {
            struct_token t = control(first + i, c_broadcast_ip, c_broadcast_proxy_id, c_mccr_object_create, true);
            r |= push(t);
        }
        say("sent " + std::to_string(r));
    }
    // "proxy" (an object request) or "destroy".
    void control_of(probe_line& in) {
        unsigned id = 0, did = 0;
        std::string ip;
        in >> id >> ip >> did;
        // "proxy" sends an object request that carries the pid. "destroy" sends an object destroy
        // with no pid and header error 2.
        const bool proxy = in.command() == "proxy";
        struct_token t =
            control(id, ::inet_addr(ip.c_str()), did, proxy ? c_mccr_object_request : c_mccr_object_destroy, proxy);
        if (!proxy) get_header(t)->header.error = 2;
        say("sent " + std::to_string(push(t)));
    }
    // "send", or "sendif" with the interface first.
    void send(probe_line& in) {
        unsigned type = 0, sid = 0, did = 0, size = 0, code = 0x0102;
        std::string ip, ifip = "127.0.0.1";
        if (in.command() == "sendif") in >> ifip;
        in >> type >> sid >> ip >> did >> size >> code;
        struct_token t = packet(c_local_host, sid, ::inet_addr(ip.c_str()), did, type, code, size, 10.0);
        // Sets the interface address the packet is marked with, which "sendif" lets the line
        // choose.
        get_header(t)->mct_if = ::inet_addr(ifip.c_str());
        say("sent " + std::to_string(push(t)));
    }
    void receive(probe_line& in) {
        std::string which;
        double timeout = 10.0;
        in >> which >> timeout;
        // "return" reads the return pipe; any other word reads the listen pipe.
        say(recv(which == "return" ? static_cast<Pimo::IPC::class_shared_pipe&>(m_return) : m_listen, timeout));
    }
    // Reads the listen pipe until it stays empty for 0.5 s.
    void drain(probe_line&) {
        int n = 0;
        while (recv(m_listen, 0.5).compare(0, 3, "got") == 0) ++n;
        say("drained " + std::to_string(n));
    }
    void reply_one(probe_line&) { say(reply()); }
    // The number read goes into data_mm of an otherwise empty token. It is sent once, with neither
    // push's busy retry nor a release on failure.
    void delay(probe_line& in) {
        struct_token t;
        in >> t.data_mm;
        say("sent " + std::to_string(m_center.eproc_send(bytes(&t), 0)));
    }
    // _exit skips destructors, so no pipe or memory is closed or destroyed, as when a process
    // dies.
    void die(probe_line&) { _exit(0); }

    domain_t m_domain;
    Kova::General_Common::Memory::class_kova_memory m_memory;
    abstract_center_ipc m_center;
    class_process_listen_ipc m_listen;
    class_process_return_ipc m_return;
};

// "debug <kind> [timeout]": the trace records until one of that kind, each released as the
// service's log thread does; "blocks": those there are, then the memory's allocated blocks.
std::string take_records(class_debug_ipc& in_debug, Kova::General_Common::Memory::class_kova_memory& in_memory,
                         probe_line& in) {
    // kind defaults to "-", and only its first character is compared with each record's type.
    std::string kind = "-";
    double timeout = 10.0;
    in >> kind >> timeout;
    // With timeout 0, only records already waiting are taken before the block count is read.
    if (in.command() == "blocks") timeout = 0.0;
    std::string found = "debug none";
    struct_debug_token record;
    // Every record is read and released until one of the wanted kind arrives or the channel stays
    // empty for the timeout.
    while (in_debug.eproc_receive_timeout(bytes(&record), timeout) == 0) {
        // Released before the kind is compared, so each taken record returns its header block
        // whether it matches or not. This keeps get_alloc_count from counting trace records.
        safe_free_mm(record.token.header_mm, __FILE__, __LINE__);
        if (record.type == kind[0]) {
            found = std::string("debug ") + record.type + " " + record.str;
            break;
        }
    }
    return in.command() == "blocks" ? "blocks " + std::to_string(in_memory.get_alloc_count()) : found;
}

// Creates the packet memory with 64u << 20 (67,108,864) as its size, then the debug and service
// channels at their own depths. Any failure prints "host failed" and returns 1.
int run_host() {
    Kova::General_Common::Memory::class_kova_memory memory;
    class_debug_ipc debug;
    class_service_ipc service;
    if (memory.eproc_create(64u << 20) != 0 || debug.eproc_create(class_debug_ipc::c_depth) != 0 ||
        service.eproc_create(class_service_ipc::c_depth) != 0) {
        say("host failed");
        return 1;
    }
    Kova::Common::Global::gp_memory = &memory;
    // The log's own releases must not describe themselves into the channel it drains.
    Kova::Common::Global::gp_debug_ipc = nullptr;
    say("host ready");
    probe_commands commands;
    // Waits for one service token and prints its domain and message, or "service none" on timeout.
    commands.add("service", [&service](probe_line& in) {
        double timeout = 10.0;
        in >> timeout;
        General_Common::IPC::struct_service_token s{};
        if (service.eproc_receive_timeout(bytes(&s), timeout) == 0)
            say("service " + std::to_string(s.domain) + " " + std::to_string(s.msg));
        else
            say("service none");
    });
    // One handler serves both commands; take_records tells them apart by in.command().
    const auto records = [&debug, &memory](probe_line& in) { say(take_records(debug, memory, in)); };
    commands.add("debug", records);
    commands.add("blocks", records);
    commands.add("die", [](probe_line&) { _exit(0); });
    kova_probe::probe_main(commands);
    // Torn down in reverse order of creation, with the memory last.
    service.proc_destroy();
    debug.proc_destroy();
    memory.proc_destroy();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means missing arguments or an unknown role.
    if (argc < 2) return 2;
    const std::string role = argv[1];
    if (role == "host") return run_host();
    if (argc < 3) return 2;
    // atoi gives 0 for text that is not a number.
    const domain_t domain = static_cast<domain_t>(std::atoi(argv[2]));
    if (role == "kill") {
        Pimo::OS::class_event stop;
        // Opens the center's global stop event named for this domain and sets it. Exit code 0 only
        // if the open succeeded.
        const int r = stop.eproc_open_global(get_center_killer_name(domain));
        if (r == 0) {
            stop.proc_set();
            stop.proc_close();
        }
        say("kill " + std::to_string(r));
        return r == 0 ? 0 : 1;
    }
    if (role != "app") return 2;
    app a(domain);
    // On success the process announces its pid, which its listen and return pipes are keyed by.
    if (!a.start()) {
        say("app failed");
        return 1;
    }
    say("app " + std::to_string(getpid()));
    a.run();
    return 0;
}
