// Drives one shared pipe from its own process: tests send commands on stdin, read replies on stdout.
//   probe_pipe create|open <name> [<capacity> <elem_size>] [observer]
// Commands: send <v> [limit] | sendall <from> <count> | push <v> [limit] | recv | recvt <seconds> | pop | size | shutdown
//           | destroy | close | hold | exit
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "Pimo/IPC/class_shared_observer_pipe.h"
#include "probe_main.h"

using namespace Pimo;
using namespace Pimo::OS;
using namespace kova_probe;

namespace {

// An observer pipe that answers its destroy notice with "on_destroy" and then tries one send of a
// zeroed value with limit 0, printing its result as "send_after <r>", so a test sees what a send
// returns at that moment.
class watched_pipe : public IPC::class_shared_observer_pipe {
public:
    // Closed first: on_destroy may still be running on the watcher.
    ~watched_pipe() override { proc_close(); }
    void* on_destroy() override {
        say("on_destroy");
        u_int64_t v = 0;
        say("send_after " + std::to_string(eproc_send(reinterpret_cast<const byte_t*>(&v), 0)));
        return nullptr;
    }
};

// One pipe of either kind and its element buffer; the commands act on it.
class pipe_probe {
public:
    // m_observer is fixed for the probe's life and picks which of the two pipe members every
    // command acts on.
    explicit pipe_probe(bool in_observer) : m_observer(in_observer) {}

    // in_mode "create" or "open"; answers "<mode> <result>".
    bool start(const std::string& in_mode, const char* in_name, u_int32_t in_cap, u_int32_t in_elem) {
        vimra_err_t r;
        if (in_mode == "create")
            r = m_observer ? m_opipe.eproc_create(in_name, in_cap, in_elem)
                           : m_ppipe.eproc_create(in_name, in_cap, in_elem);
        else
            r = m_observer ? m_opipe.eproc_open(in_name) : m_ppipe.eproc_open(in_name);
        say(in_mode + " " + std::to_string(r));
        if (r != c_vimra_success) return false;
        // The element buffer is sized only after a successful create or open, from the pipe's own
        // element size, so every later command copies exactly one element.
        m_elem.assign(pipe().get_elem_size(), '\0');
        return true;
    }
    void add_to(probe_commands& out_commands) {
        // Several names share a handler: "push" goes to send, and "recvt" and "pop" go to receive.
        // Each handler branches on in.command().
        out_commands.add_members(this, {{"send", &pipe_probe::send},          {"push", &pipe_probe::send},
                                        {"sendall", &pipe_probe::send_all},   {"recv", &pipe_probe::receive},
                                        {"recvt", &pipe_probe::receive},      {"pop", &pipe_probe::receive},
                                        {"size", &pipe_probe::size},          {"shutdown", &pipe_probe::shutdown},
                                        {"destroy", &pipe_probe::destroy},    {"close", &pipe_probe::close},
                                        {"hold", &pipe_probe::hold}});
    }

private:
    // Both kinds are reached through class_shared_pipe, so the shared commands need no branch of
    // their own.
    IPC::class_shared_pipe& pipe() { return m_observer ? static_cast<IPC::class_shared_pipe&>(m_opipe) : m_ppipe; }
    byte_t* elem() { return reinterpret_cast<byte_t*>(&m_elem[0]); }
    // Zero-fills the element, then copies at most its first 8 bytes from the value. For example, a
    // 16-byte element given 5 holds the value's 8 bytes followed by 8 zero bytes; a 4-byte element
    // keeps only the value's first 4 bytes in memory order.
    void set_value(u_int64_t in_value) {
        std::memset(elem(), 0, m_elem.size());
        std::memcpy(elem(), &in_value, m_elem.size() < 8 ? m_elem.size() : 8);
    }
    std::string value() {
        u_int64_t v = 0;
        // Reads back the same at most 8 bytes that set_value writes.
        std::memcpy(&v, elem(), m_elem.size() < 8 ? m_elem.size() : 8);
        return std::to_string(v);
    }
    // "send" or "push" <v> [limit].
    void send(probe_line& in) {
        u_int64_t v = 0;
        // A missing limit fails the extraction and stays 0.
        size_t limit = 0;
        in >> v >> limit;
        set_value(v);
        const vimra_err_t r =
            in.command() == "push" ? pipe().eproc_push(elem(), limit) : pipe().eproc_send(elem(), limit);
        say(in.command() + " " + std::to_string(r));
    }
    // Sends <from>..<from+count-1>, retrying while full.
    void send_all(probe_line& in) {
        // For example, "sendall 10 3" sends 10, 11 and 12. A busy pipe is retried every 100 µs;
        // any other failure stops the run, and that result is the one printed.
        u_int64_t from = 0, count = 0;
        in >> from >> count;
        vimra_err_t r = c_vimra_success;
        for (u_int64_t v = from; v < from + count && r == c_vimra_success; ++v) {
            set_value(v);
            while ((r = pipe().eproc_send(elem(), 0)) == c_vimra_busy) ::usleep(100);
        }
        say("sendall " + std::to_string(r));
    }
    // "recv", "recvt <seconds>" or "pop".
    void receive(probe_line& in) {
        vimra_err_t r;
        if (in.command() == "recvt") {
            // A missing number of seconds leaves t at 0.
            double t = 0;
            in >> t;
            r = pipe().eproc_receive_timeout(elem(), t);
        } else {
            r = in.command() == "pop" ? pipe().eproc_pop(elem()) : pipe().eproc_receive(elem());
        }
        // The element is printed only on result 0; any other result prints "-".
        say(in.command() + " " + std::to_string(r) + " " + (r == 0 ? value() : "-"));
    }
    void size(probe_line&) { say("size " + std::to_string(pipe().get_size())); }
    void shutdown(probe_line&) {
        pipe().proc_shutdown();
        say("shutdown");
    }
    void destroy(probe_line&) {
        m_observer ? m_opipe.proc_destroy() : m_ppipe.proc_destroy();
        say("destroyed");
    }
    void close(probe_line&) {
        m_observer ? m_opipe.proc_close() : m_ppipe.proc_close();
        say("closed");
    }
    void hold(probe_line&) {
        // Never returns, so the process keeps its hold on the pipe until it is killed. pause is
        // looped because it returns after each handled signal.
        say("holding");
        for (;;) pause();
    }

    const bool m_observer;
    watched_pipe m_opipe;
    IPC::class_shared_pipe m_ppipe;
    // One element's bytes, used both as the source of sends and as the target of receives.
    std::string m_elem;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // "observer" is looked for only in the last argument.
    const bool observer = std::string(argv[argc - 1]) == "observer";
    pipe_probe probe(observer);
    // Capacity and element size are read only when both are given; otherwise they are 0 and 8. For
    // example, "create p 16 4" gives capacity 16 and size 4, while "create p 16" gives 0 and 8.
    if (!probe.start(argv[1], argv[2], argc > 4 ? std::strtoul(argv[3], nullptr, 10) : 0,
                     argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 8))
        return 1;
    probe_commands commands;
    probe.add_to(commands);
    kova_probe::probe_main(commands);
    return 0;
}
