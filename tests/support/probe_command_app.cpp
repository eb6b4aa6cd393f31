// An application of commands on the SDK's installed interface alone, driven on stdin; each
// command answers one line, callbacks and finished work print their own.
// Commands:
//   init
//   stub <name> <domain> <id> <code>      a command stub
//   hold <stub name> <ms>                 on_connect sleeps that long before it accepts
//   gate <stub name> shut|open            while shut, on_connect waits (after its line) until
//       the gate opens: "gate <stub> ok"
//   history <stub name> <n>               set_history_size
//   clients <stub name>                   "clients <stub> <count>"
//   seen <stub name> <ip:domain:id> <n>   the client's history, newest first:
//       "seen <stub> <entries> <number:size,...>" ("-" when empty)
//   proxy <name> <domain> <server ip> <stub id> <code> [auto]   a command proxy; "auto"
//       connects from on_object_create (limit 5 s) and prints "connect <name> <result> auto"
//   connect <name> <limit s>              async_connect and its return on a thread of its own:
//       "connect <name> <result> <ms>"
//   late <name> <times> <limit s>         that many connects one after the other, each expected
//       to run out before the stub answers: "late <name> <timed out> <others>"
//   model <name> <udp 0|1> <model> <interval s>   set_sync_model
//   post <name> write|real|stage <number> <size>  payload number <number> of <size> bytes
//   slow <stub name> <us>                 each on_sync takes that long from now on
//   burst <name> <first> <count> <size> [again] [stall <domain> <s>]   posts numbers first.. by
//       write as fast as it returns, each once (or, with "again", a refused one again until it
//       is taken); with "stall", the domain's center pipe is filled first and its center stands
//       still s seconds (kova_busy_center): "burst <name> <taken> <refused> <failed otherwise>
//       <last number taken or ->"
//   trio <name> <domain> <id> <code>      one object with an event, a command and an information
//       interface of code; each prints "on_shutdown <name>.<kind> <last error> <client>"
//   trioproxy <name> <domain> <server ip> <stub id> <code>   a proxy of the three kinds that
//       subscribes to each from on_object_create: "connect <name> <event> <command> <information>"
//   shutdown <name> | state <name> | destroy <name> | quiet | exit
//   udp                                   "udp <datagrams received by this host>"
// Payload number k holds k in its first 4 bytes (little-endian, as far as its size reaches),
// then bytes (k + 7 i) & 0xFF. on_sync prints "on_sync <stub> <client> <model> <limit s>
// <size> <number> ok|bad <elapsed s>", the number "-" for a payload shorter than 4 bytes.
// Results print in hex.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Kova/kova.h"
#include "probe_app_lines.h"

using namespace Kova;
using namespace kova_probe;

namespace {

// Payload number in_k: see the header.
void fill(unsigned char* pout, std::uint32_t in_k, pksize_t in_size) {
    for (pksize_t i = 0; i < in_size; ++i)
        pout[i] = i < 4 ? static_cast<unsigned char>(in_k >> (8 * i)) : static_cast<unsigned char>(in_k + 7 * i);
}

// "<number> ok|bad" of a payload, or "- ok" for one too short to carry a number.
std::string described(const void* pin_data, pksize_t in_size) {
    if (in_size < 4 || pin_data == nullptr) return in_size == 0 || pin_data != nullptr ? "- ok" : "- bad";
    const unsigned char* p = static_cast<const unsigned char*>(pin_data);
    std::uint32_t k = 0;
    std::memcpy(&k, p, 4);
    for (pksize_t i = 4; i < in_size; ++i)
        if (p[i] != static_cast<unsigned char>(k + 7 * i)) return std::to_string(k) + " bad";
    return std::to_string(k) + " ok";
}

bool parse_client(const std::string& in_text, client_addr_t& pout) {
    const size_t a = in_text.find(':'), b = in_text.rfind(':');
    if (a == std::string::npos || a == b) return false;
    pout.node_addr.ip = inet_addr(in_text.substr(0, a).c_str());
    pout.node_addr.port = static_cast<domain_t>(std::stoul(in_text.substr(a + 1, b - a - 1)));
    pout.obj_id = static_cast<object_id_t>(std::stoul(in_text.substr(b + 1)));
    return true;
}

// Datagrams the host's UDP has delivered ("InDatagrams" of /proc/net/snmp).
std::string udp_received() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names, values;
    for (std::string line; std::getline(snmp, line);) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty()) names = line;
        else values = line;
    }
    std::istringstream n(names), v(values);
    for (std::string name, value; n >> name && v >> value;)
        if (name == "InDatagrams") return value;
    return "?";
}

class app_stub : public kova_object_command {
public:
    app_stub(const std::string& in_name, msg_code_t in_code) : kova_object_command(in_code), m_name(in_name) {}
    using kova_object_command::get_client_count;
    using kova_object_command::see_history;
    using kova_object_command::set_history_size;

    std::atomic<unsigned> m_hold_ms{0};
    std::atomic<unsigned> m_sync_us{0};
    std::string m_name;

    ~app_stub() override {
        set_gate(true);
        // Destroyed first: no callback may run while the members below are taken down.
        destroy();
    }
    void set_gate(bool in_open) {
        {
            std::lock_guard<std::mutex> lock(m_gate_mutex);
            m_gate_open = in_open;
        }
        m_gate_changed.notify_all();
    }

private:
    kova_err_t on_connect(const client_addr_t& in_client, const double&, const double&) override {
        say("on_connect " + m_name + " " + client(in_client));
        if (m_hold_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(m_hold_ms.load()));
        std::unique_lock<std::mutex> lock(m_gate_mutex);
        m_gate_changed.wait(lock, [this] { return m_gate_open; });
        return c_kova_success;
    }
    void on_shutdown(const client_addr_t& in_client) override {
        say("on_shutdown " + m_name + " " + hex(Kova::get_last_error()) + " " + client(in_client));
    }
    void on_disconnected_tcp(node_addr_t const& in_node) override {
        say("on_disconnected_tcp " + m_name + " " + ip_text(in_node.ip) + ":" + std::to_string(in_node.port));
    }
    void on_sync(const client_addr_t& in_client, const sender_sync_model_t& in_model, const double& in_elapsed,
                 const double& in_limit, const void* pin_buffer, pksize_t in_size) override {
        if (const unsigned us = m_sync_us.load()) std::this_thread::sleep_for(std::chrono::microseconds(us));
        char limit[32], elapsed[32];
        std::snprintf(limit, sizeof limit, "%.6f", in_limit);
        std::snprintf(elapsed, sizeof elapsed, "%.6f", in_elapsed);
        say("on_sync " + m_name + " " + client(in_client) + " " + std::to_string(in_model) + " " + limit + " " +
            std::to_string(in_size) + " " + described(pin_buffer, in_size) + " " + elapsed);
    }

    std::mutex m_gate_mutex;
    std::condition_variable m_gate_changed;
    bool m_gate_open = true;  // under m_gate_mutex
};

class app_proxy : public kova_proxy_object_command {
public:
    app_proxy(const std::string& in_name, msg_code_t in_code, bool in_auto)
        : kova_proxy_object_command(in_code), m_name(in_name), m_auto(in_auto) {}
    ~app_proxy() override {
        for (std::thread& t : m_threads) t.join();
        // Then destroyed: no callback may run while the members below are taken down.
        destroy();
    }

    void on_connected_tcp() override { say("on_connected_tcp " + m_name); }
    void on_disconnected_tcp() override { say("on_disconnected_tcp " + m_name); }
    void on_object_create() override {
        say("on_object_create " + m_name);
        if (!m_auto) return;
        // Not on the listener: the answer comes through it.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_threads.emplace_back([this] { say("connect " + m_name + " " + hex(connect_once(5.0)) + " auto"); });
    }
    void on_object_destroy() override { say("on_object_destroy " + m_name); }

    kova_err_t connect_once(double in_limit) { return async_connect_return(async_connect(in_limit), nullptr); }
    void connect(double in_limit) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_threads.emplace_back([this, in_limit] {
            const auto start = std::chrono::steady_clock::now();
            const kova_err_t e = connect_once(in_limit);
            say("connect " + m_name + " " + hex(e) + " " + std::to_string(ms_since(start)));
        });
    }
    // Each connect is expected to run out before its answer.
    void late(unsigned in_times, double in_limit) {
        std::lock_guard<std::mutex> hold(m_mutex);
        m_threads.emplace_back([this, in_times, in_limit] {
            unsigned timed_out = 0, others = 0;
            for (unsigned i = 0; i < in_times; ++i) {
                const kova_err_t e = connect_once(in_limit);
                if (e == c_kova_err_local_timeout) ++timed_out;
                else ++others;
                if (e == c_kova_success) shutdown();
            }
            say("late " + m_name + " " + std::to_string(timed_out) + " " + std::to_string(others));
        });
    }
    // Numbers in_first.. posted by write as fast as it returns; with in_again a refused one is
    // posted again until it is taken.
    std::string burst(std::uint32_t in_first, std::uint32_t in_count, pksize_t in_size, bool in_again) {
        unsigned taken = 0, refused = 0, failed = 0;
        std::string last = "-";
        std::vector<unsigned char> data(in_size);
        for (std::uint32_t k = in_first; k < in_first + in_count; ++k) {
            fill(data.data(), k, in_size);
            kova_err_t e;
            while ((e = write(data.data(), in_size)) == c_kova_err_center_busy && in_again) ++refused;
            if (e == c_kova_success) {
                ++taken;
                last = std::to_string(k);
            } else if (e == c_kova_err_center_busy) {
                ++refused;
            } else {
                ++failed;
            }
        }
        return std::to_string(taken) + " " + std::to_string(refused) + " " + std::to_string(failed) + " " + last;
    }
    kova_err_t post_number(const std::string& in_how, std::uint32_t in_k, pksize_t in_size) {
        if (in_how == "write") {
            std::vector<unsigned char> data(in_size);
            fill(data.data(), in_k, in_size);
            return write(data.data(), in_size);
        }
        const bool real = in_how == "real";
        unsigned char* p = static_cast<unsigned char*>(real ? get_real(in_size) : get(in_size));
        if (p == nullptr) return c_kova_err_empty_kova_memory;
        fill(p, in_k, in_size);
        return real ? post_real(in_size) : post(in_size);
    }

private:
    void on_disconnected() override { say("on_disconnected " + m_name); }

    std::string m_name;
    bool m_auto;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// One interface of a trio, attached to its object.
template <typename kind_t>
class trio_kind : public kind_t {
public:
    trio_kind(const std::string& in_name, msg_code_t in_code, kova_object const& in_object)
        : kind_t(in_code, in_object), m_name(in_name) {}

private:
    void on_shutdown(const client_addr_t& in_client) override {
        say("on_shutdown " + m_name + " " + hex(Kova::get_last_error()) + " " + client(in_client));
    }
    std::string m_name;
};

// A stub object with an event, a command and an information interface of one code.
struct trio_stub {
    trio_stub(const std::string& in_name, msg_code_t in_code)
        : event(in_name + ".event", in_code, object),
          command(in_name + ".command", in_code, object),
          information(in_name + ".information", in_code, object) {}
    kova_object object;
    trio_kind<kova_object_event> event;
    trio_kind<kova_object_command> command;
    trio_kind<kova_object_information> information;
};

// A proxy of the three kinds of one code, subscribing to each once its stub is there.
class trio_proxy : public kova_proxy_object_event, public kova_proxy_object_command, public kova_proxy_object_information {
public:
    trio_proxy(const std::string& in_name, msg_code_t in_code)
        : kova_proxy_object_event(in_code),
          kova_proxy_object_command(in_code),
          kova_proxy_object_information(in_code),
          m_name(in_name) {}
    ~trio_proxy() override {
        for (std::thread& t : m_threads) t.join();
        // Then destroyed: no callback may run while the members below are taken down.
        destroy();
    }
    void on_object_create() override {
        // Not on the listener: the answers come through it.
        std::lock_guard<std::mutex> hold(m_mutex);
        m_threads.emplace_back([this] {
            const kova_err_t e = kova_proxy_object_event::async_connect_return(
                kova_proxy_object_event::async_connect(5.0), nullptr);
            const kova_err_t c = kova_proxy_object_command::async_connect_return(
                kova_proxy_object_command::async_connect(5.0), nullptr);
            const kova_err_t i = kova_proxy_object_information::async_connect_return(
                kova_proxy_object_information::async_connect(false, 5.0), nullptr);
            say("connect " + m_name + " " + hex(e) + " " + hex(c) + " " + hex(i));
        });
    }

private:
    std::string m_name;
    std::mutex m_mutex;
    std::vector<std::thread> m_threads;
};

// The commands of a stub or a proxy that must be there.
void stub_slow(app_stub& in_stub, probe_line& in) {
    unsigned us = 0;
    in >> us;
    in_stub.m_sync_us = us;
    say("slow " + in.name() + " ok");
}
void stub_hold(app_stub& in_stub, probe_line& in) {
    unsigned ms = 0;
    in >> ms;
    in_stub.m_hold_ms = ms;
    say("hold " + in.name() + " ok");
}
void stub_gate(app_stub& in_stub, probe_line& in) {
    in_stub.set_gate(in.word() == "open");
    say("gate " + in.name() + " ok");
}
void stub_history(app_stub& in_stub, probe_line& in) {
    unsigned n = 0;
    in >> n;
    in_stub.set_history_size(n);
    say("history " + in.name() + " ok");
}
void stub_clients(app_stub& in_stub, probe_line& in) {
    say("clients " + in.name() + " " + std::to_string(in_stub.get_client_count()));
}
void stub_seen(app_stub& in_stub, probe_line& in) {
    const std::string who = in.word();
    unsigned n = 0;
    in >> n;
    client_addr_t c;
    if (!parse_client(who, c)) return say("seen " + in.name() + " unknown");
    kova_history h(in_stub.see_history(c, n));
    std::string list;
    for (std::size_t i = 0; i < h.size(); ++i) {
        const std::string d = described(h[i].p_buffer, h[i].size);
        list += (list.empty() ? "" : ",") + d.substr(0, d.find(' ')) + ":" + std::to_string(h[i].size);
    }
    say("seen " + in.name() + " " + std::to_string(h.size()) + " " + (list.empty() ? "-" : list));
}
void proxy_burst(app_proxy& in_proxy, probe_line& in) {
    std::uint32_t first = 0, count = 0;
    pksize_t size = 0;
    in >> first >> count >> size;
    bool again = false;
    for (std::string word; in >> word;) {
        if (word == "again") again = true;
        unsigned domain = 0;
        int seconds = 0;
        if (word == "stall" && in >> domain >> seconds) kova_busy_center(static_cast<domain_t>(domain), seconds);
    }
    say("burst " + in.name() + " " + in_proxy.burst(first, count, size, again));
}
void proxy_connect(app_proxy& in_proxy, probe_line& in) {
    double limit = 0;
    in >> limit;
    in_proxy.connect(limit);
}
void proxy_late(app_proxy& in_proxy, probe_line& in) {
    unsigned times = 0;
    double limit = 0;
    in >> times >> limit;
    in_proxy.late(times, limit);
}
void proxy_model(app_proxy& in_proxy, probe_line& in) {
    unsigned udp = 0, model = 0;
    double interval = 0;
    in >> udp >> model >> interval;
    in_proxy.set_sync_model(udp != 0, model, interval);
    say("model " + in.name() + " ok");
}
void proxy_post(app_proxy& in_proxy, probe_line& in) {
    const std::string how = in.word();
    std::uint32_t k = 0;
    pksize_t size = 0;
    in >> k >> size;
    say("post " + in.name() + " " + hex(in_proxy.post_number(how, k, size)));
}
void proxy_shutdown(app_proxy& in_proxy, probe_line& in) {
    in_proxy.shutdown();
    say("shutdown " + in.name() + " ok");
}
void proxy_state(app_proxy& in_proxy, probe_line& in) {
    say("state " + in.name() + " live=" + std::to_string(in_proxy.is_live()) +
        " connected=" + std::to_string(in_proxy.is_connected()));
}

const std::pair<const char*, void (*)(app_stub&, probe_line&)> c_stub_commands[] = {
    {"slow", stub_slow},       {"hold", stub_hold},       {"gate", stub_gate},
    {"history", stub_history}, {"clients", stub_clients}, {"seen", stub_seen}};
const std::pair<const char*, void (*)(app_proxy&, probe_line&)> c_proxy_commands[] = {
    {"burst", proxy_burst}, {"connect", proxy_connect},   {"late", proxy_late}, {"model", proxy_model},
    {"post", proxy_post},   {"shutdown", proxy_shutdown}, {"state", proxy_state}};

// The objects the commands make, by name.
class command_probe {
public:
    void add_to(probe_commands& out_commands) {
        out_commands.set_unknown(kova_probe::say_unknown);
        out_commands.add("udp", [](probe_line&) { say("udp " + udp_received()); });
        out_commands.add_members(this, {{"stub", &command_probe::make_stub},
                                        {"proxy", &command_probe::make_proxy},
                                        {"trio", &command_probe::make_trio},
                                        {"trioproxy", &command_probe::make_trio_proxy},
                                        {"destroy", &command_probe::destroy}});
        for (const auto& c : c_stub_commands) out_commands.add_checked(c.first, on_object(m_stubs, c.second));
        for (const auto& c : c_proxy_commands) out_commands.add_checked(c.first, on_object(m_proxies, c.second));
    }
    // The attached interfaces' proxies and stubs before the objects they join.
    void end() {
        m_trio_proxies.clear();
        m_proxies.clear();
        m_trios.clear();
        m_stubs.clear();
    }

private:
    void make_stub(probe_line& in) {
        kova_probe::make_stub(m_stubs, in, [&in] { return new app_stub(in.name(), code_of(in)); });
    }
    void make_proxy(probe_line& in) {
        kova_probe::make_proxy(m_proxies, in, "proxy", [&in] {
            const msg_code_t code = code_of(in);
            return new app_proxy(in.name(), code, in.word() == "auto");
        });
    }
    void make_trio(probe_line& in) {
        unsigned domain = 0, id = 0, code = 0;
        in >> domain >> id >> code;
        auto& made = m_trios[in.name()];
        made.reset(new trio_stub(in.name(), static_cast<msg_code_t>(code)));
        const kova_err_t e = made->object.create(static_cast<domain_t>(domain), static_cast<object_id_t>(id));
        say("trio " + in.name() + " " + hex(e) + " " + std::to_string(made->object.get_object_id()));
    }
    void make_trio_proxy(probe_line& in) {
        kova_probe::make_proxy(m_trio_proxies, in, "trioproxy",
                               [&in] { return new trio_proxy(in.name(), code_of(in)); });
    }
    void destroy(probe_line& in) {
        kova_err_t e = c_kova_err_null_object_id;
        if (app_proxy* p = find_in(m_proxies, in.name())) e = p->destroy();
        if (app_stub* s = find_in(m_stubs, in.name())) e = s->destroy();
        if (trio_proxy* t = find_in(m_trio_proxies, in.name())) e = t->destroy();
        if (trio_stub* t = find_in(m_trios, in.name())) e = t->object.destroy();
        say("destroy " + in.name() + " " + hex(e));
    }

    std::map<std::string, std::unique_ptr<app_stub>> m_stubs;
    std::map<std::string, std::unique_ptr<app_proxy>> m_proxies;
    std::map<std::string, std::unique_ptr<trio_stub>> m_trios;
    std::map<std::string, std::unique_ptr<trio_proxy>> m_trio_proxies;
};

}  // namespace

int main() {
    command_probe probe;
    probe_commands commands(true);
    probe.add_to(commands);
    return kova_probe::app_probe_main(commands, [&] { probe.end(); });
}
