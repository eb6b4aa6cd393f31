// Stands in for the programs the manager acts on.
//   probe_manager_host center <domain>   creates the stop event of that domain's center, says
//                                         "ready" and exits 0 once the event is set (3 after 60 s)
//   probe_manager_host service <size>     creates the host's packet memory, says "ready <result>"
//                                         and takes commands on stdin:
//     header <type> <code>   allocates a header block with a packet (72 bytes)
//     data <payload>         allocates a data block with a call packet and that payload
//     hurt                   writes one byte past the last block's asked size
//     counters               prints "reset_count <n> alloc_count <n>"
//     exit / end of input    destroys the memory and exits 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/General_Common/IPC/kova_named_objects.h"
#include "Kova/General_Common/Memory/class_kova_memory.h"
#include "Kova/kova_utility/kova_utility.h"
#include "Pimo/OS/Linux/class_event.h"
#include "probe_main.h"

using namespace Kova;
using namespace kova_probe;

namespace {

int run_center(const std::string& in_domain) {
    Pimo::OS::class_event killer;
    const int r = killer.eproc_create_global(General_Common::IPC::c_str_center_killer + in_domain, false);
    if (r != 0) {
        say("create " + std::to_string(r));
        return 2;
    }
    say("ready");
    const int w = killer.eproc_wait_timeout(60.0);
    killer.proc_destroy();
    return w == 0 ? 0 : 3;
}

// The service's memory and the last block allocated, which "hurt" writes past.
class memory_probe {
public:
    int run(unsigned in_size) {
        const int r = m_memory.eproc_create(in_size);
        say("ready " + std::to_string(r));
        if (r != 0) return 2;
        probe_commands commands;
        commands.add("header", [this](probe_line& in) { alloc(in); });
        commands.add("data", [this](probe_line& in) { alloc(in); });
        commands.add("hurt", [this](probe_line&) {
            static_cast<unsigned char*>(m_memory.get_addr(m_last))[m_last_size] ^= 0xFF;
            say("hurt");
        });
        commands.add("counters", [this](probe_line&) {
            say("reset_count " + std::to_string(m_memory.get_reset_count()) + " alloc_count " +
                std::to_string(m_memory.get_alloc_count()));
        });
        kova_probe::probe_main(commands);
        m_memory.proc_destroy();
        return 0;
    }

private:
    // "header <type> <code>" or "data <payload>".
    void alloc(probe_line& in) {
        const bool data = in.command() == "data";
        unsigned a = 0, b = 0;
        in >> a >> b;
        const u_int32_t payload = data ? a : 0;
        const u_int32_t size = sizeof(struct_packet) + payload;
        Pimo::Memory::mm_t mm = 0;
        const int got = m_memory.eproc_alloc(mm, size, __FILE__, __LINE__);
        if (got == 0) {
            auto* p = static_cast<struct_packet*>(m_memory.get_addr(mm));
            std::memset(static_cast<void*>(p), 0, sizeof *p);
            p->src_ip = Kova::inet_addr("192.168.7.1");
            p->dst_ip = c_local_host;
            p->dst_port = 7100;
            p->header.sport = 7200;
            p->header.type = data ? c_mt_call : static_cast<msg_type_t>(a);
            p->header.code = data ? 0xBEEF : static_cast<msg_code_t>(b);
            p->header.size = payload;
            m_last = mm;
            m_last_size = size;
        }
        say("alloc " + std::to_string(got));
    }

    General_Common::Memory::class_kova_memory m_memory;
    Pimo::Memory::mm_t m_last = 0;
    u_int32_t m_last_size = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string role = argv[1];
    if (role == "center") return run_center(argv[2]);
    if (role == "service") return memory_probe().run(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
    return 2;
}
