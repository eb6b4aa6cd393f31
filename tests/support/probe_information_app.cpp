// An application of information stubs and proxies on the SDK's installed interface alone,
// driven on stdin; each command answers one line, callbacks print their own.
// Commands:
//   init
//   stub <name> <domain> <id> <code>             "stub <name> <result> <id>"
//   answer <stub name> <result>                  what its on_connect returns from now on
//   hold <stub name> <ms>                        how long its on_connect takes from now on
//   write <stub name> <data>                     "write <name> <result>"
//   timer <stub name> <interval>                 the timer model; "post" for the posting model
//   count <stub name>                            "count <name> <clients>"
//   disconnect <stub name> <ip> <domain> <id>    the stub's disconnect (id 65535: the whole node)
//   proxy <name> <domain> <server ip> <stub id> <code> [tcp|udp]
//                                                with a kind: subscribes from each on_object_create,
//                                                "connect <name> <result> auto"
//   connect <proxy name> tcp|udp <limit s>       "connect <name> <result>"
//   shutdown <proxy name>
//   keep <name> <n>                              history size of a stub or proxy
//   see <name> <n>                               "see <name> <v1>,<v2>,..." newest first, or "see <name> -"
//   read <name>                                  "read <name> <result> <value>"
//   burst <stub name> <from> <count> <size> [us] values numbered from.. on a thread of its own, each
//                                                written again while the packet memory is full, one
//                                                every us microseconds (default: at once);
//                                                "burst <name> <count> <failures>" at the end
//   tally <proxy name> <from> <count>            counts numbered values from now on instead of
//                                                printing them; "tallied <name> <received> <out of
//                                                order> <last>" once number from+count-1 came
//   tally? <proxy name>                          "tally? <name> <received> <out of order> <last>"
//   slow <proxy name> <ms>                       on_sync stays that long in each value from now on
//   end_on_connect <stub name>                   its next on_connect destroys the stub (from the
//                                                listener, so the destroy is carried out after it)
//   create <stub name> <domain> <id>             the same stub created again: "create <name> <result>"
//   race <stub name> <size>                      two threads of their own write values of size bytes,
//                                                taking turns at the block the stub lends, until one finds
//                                                the stub destroyed (or, held off meanwhile, finds it
//                                                created again); each waits (up to 20 s) for the stub
//                                                to be created again and writes once more:
//                                                "race <name> <writes taken> <the last write's result>"
//   destroy <name> | quiet | exit
// Callbacks: "on_connect <stub> <tcp> <client>", "on_shutdown <stub> <last error> <client>",
// "on_sync <proxy> <model> <value>", "on_disconnected <proxy>", "on_object_create <proxy>",
// "on_object_destroy <proxy>", "on_connected_tcp <name>", "on_disconnected_tcp <name>" (a stub's
// with the node as ip:domain). Data is "pat:<n>" (n pattern bytes) or the text itself;
// values longer than 40 bytes print as "#" and their FNV-1a hash. A numbered value holds its
// number in its first 4 bytes (little-endian), then pattern bytes. Results print in hex.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Kova/kova.h"
#include "probe_app_lines.h"

using namespace Kova;
using namespace kova_probe;

namespace {

std::string shown(letter_case_t in_letters) {
    kova_history h(in_letters);
    std::string out;
    for (size_t i = 0; i < h.size(); ++i) out += (i ? "," : "") + show(h[i].p_buffer, h[i].size);
    return out.empty() ? "-" : out;
}

class app_stub : public kova_object_information {
public:
    app_stub(const std::string& in_name, msg_code_t in_code) : kova_object_information(in_code), m_name(in_name) {}
    using kova_object_information::disconnect;
    using kova_object_information::get_client_count;
    using kova_object_information::read;
    using kova_object_information::see_history;
    using kova_object_information::set_history_size;
    using kova_object_information::set_sync_model;
    using kova_object_information::write;

    std::atomic<kova_err_t> m_answer{0};
    std::atomic<unsigned> m_hold_ms{0};
    std::atomic<bool> m_end_on_connect{false};
    // The "create" commands carried out.
    std::atomic<unsigned> m_creates{0};

    ~app_stub() override {
        join_racers();
        // Then destroyed: no callback may run while the members below are taken down.
        destroy();
    }
    // Two threads write in_size bytes again and again until the stub is destroyed (or has been
    // created again since), then once more when it is created again.
    void race(pksize_t in_size) {
        join_racers();
        // Taken here: a thread may start only after the destroy and the create, and then meets none.
        const unsigned creates = m_creates.load();
        for (std::thread& racer : m_racers) racer = std::thread([this, in_size, creates] {
            const std::string value(in_size, 'r');
            unsigned taken = 0;
            kova_err_t e = c_kova_success;
            while (m_creates.load() == creates && (e = write(value.data(), in_size)) == c_kova_success) ++taken;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!is_created() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            say("race " + m_name + " " + std::to_string(taken) + " " + hex(write(value.data(), in_size)));
        });
    }
    void join_racers() {
        for (std::thread& racer : m_racers)
            if (racer.joinable()) racer.join();
    }

private:
    kova_err_t on_connect(const client_addr_t& in_client, const bool& in_tcp, const double&, const double&) override {
        say("on_connect " + m_name + " " + std::to_string(in_tcp) + " " + client(in_client));
        if (const unsigned ms = m_hold_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        if (m_end_on_connect.exchange(false)) say("end_on_connect " + m_name + " " + hex(destroy()));
        return m_answer.load();
    }
    void on_shutdown(const client_addr_t& in_client) override {
        say("on_shutdown " + m_name + " " + hex(get_last_error()) + " " + client(in_client));
    }
    void on_connected_tcp(node_addr_t const& in_node) override { say("on_connected_tcp " + m_name + " " + node(in_node)); }
    void on_disconnected_tcp(node_addr_t const& in_node) override {
        say("on_disconnected_tcp " + m_name + " " + node(in_node));
    }
    static std::string node(node_addr_t const& in_node) {
        return kova_probe::ip_text(in_node.ip) + ":" + std::to_string(in_node.port);
    }

    std::string m_name;
    std::thread m_racers[2];
};

class app_proxy : public kova_proxy_object_information {
public:
    // in_auto: "tcp" or "udp" to subscribe from each on_object_create, "" not to.
    app_proxy(const std::string& in_name, msg_code_t in_code, const std::string& in_auto)
        : kova_proxy_object_information(in_code), m_name(in_name), m_auto(in_auto) {}
    // Destroyed first: no callback may run while the members below are taken down.
    ~app_proxy() override { destroy(); }

    void on_object_create() override {
        say("on_object_create " + m_name);
        // Nothing subscribes again by itself: the application does, here on the listener.
        if (!m_auto.empty())
            say("connect " + m_name + " " + hex(async_connect_return(async_connect(m_auto == "udp", 5), nullptr)) +
                " auto");
    }
    void on_object_destroy() override { say("on_object_destroy " + m_name); }
    void on_connected_tcp() override { say("on_connected_tcp " + m_name); }
    void on_disconnected_tcp() override { say("on_disconnected_tcp " + m_name); }

private:
    void on_disconnected() override { say("on_disconnected " + m_name); }
    void on_sync(const sender_sync_model_t& in_model, const double&, const double&, const void* const pin_buffer,
                 const pksize_t in_size) override {
        if (const unsigned ms = m_slow_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        {
            std::lock_guard<std::mutex> hold(m_tally_lock);
            if (m_tallying) {
                std::uint32_t k = 0;
                if (in_size >= 4) std::memcpy(&k, pin_buffer, 4);
                if (m_received != 0 && k <= m_last) ++m_disorder;
                ++m_received;
                m_last = k;
                if (k == m_end && !m_told) {
                    m_told = true;
                    say("tallied " + m_name + " " + tally_locked());
                }
                return;
            }
        }
        say("on_sync " + m_name + " " + std::to_string(in_model) + " " + show(pin_buffer, in_size));
    }

public:
    void tally(std::uint32_t in_from, std::uint32_t in_count) {
        std::lock_guard<std::mutex> hold(m_tally_lock);
        m_tallying = true;
        m_end = in_from + in_count - 1;
        m_received = m_disorder = m_last = 0;
        m_told = false;
    }
    std::string tally_now() {
        std::lock_guard<std::mutex> hold(m_tally_lock);
        return tally_locked();
    }
    std::atomic<unsigned> m_slow_ms{0};

private:
    std::string tally_locked() const {
        return std::to_string(m_received) + " " + std::to_string(m_disorder) + " " + std::to_string(m_last);
    }

    std::string m_name;
    std::string m_auto;
    std::mutex m_tally_lock;
    bool m_tallying = false, m_told = false;
    std::uint32_t m_end = 0, m_received = 0, m_disorder = 0, m_last = 0;
};

// Value number in_k of in_size bytes (at least 4).
std::string numbered(std::uint32_t in_k, size_t in_size) {
    std::string v = make_data("pat:" + std::to_string(in_size < 4 ? 4 : in_size));
    std::memcpy(&v[0], &in_k, 4);
    return v;
}

template <typename object_t>
std::string read_of(object_t& in_object) {
    std::vector<char> buf(70000);
    pksize_t size = static_cast<pksize_t>(buf.size());
    const kova_err_t e = in_object.read(buf.data(), &size);
    return hex(e) + " " + (e == 0 ? show(buf.data(), size) : "-");
}

// The commands of a stub or a proxy that must be there.
void stub_answer(app_stub& in_stub, probe_line& in) {
    unsigned result = 0;
    in >> std::hex >> result;
    in_stub.m_answer = result;
    say("answer " + in.name() + " ok");
}
void stub_end_on_connect(app_stub& in_stub, probe_line& in) {
    in_stub.m_end_on_connect = true;
    say("end_on_connect " + in.name() + " ok");
}
void stub_create(app_stub& in_stub, probe_line& in) {
    unsigned domain = 0, id = 0;
    in >> domain >> id;
    const kova_err_t e = in_stub.create(static_cast<domain_t>(domain), static_cast<object_id_t>(id));
    ++in_stub.m_creates;
    say("create " + in.name() + " " + hex(e));
}
void stub_race(app_stub& in_stub, probe_line& in) {
    pksize_t size = 0;
    in >> size;
    in_stub.race(size);
    say("race " + in.name() + " started");
}
void stub_hold(app_stub& in_stub, probe_line& in) {
    unsigned ms = 0;
    in >> ms;
    in_stub.m_hold_ms = ms;
    say("hold " + in.name() + " ok");
}
void stub_write(app_stub& in_stub, probe_line& in) {
    const std::string value = make_data(in.word());
    say("write " + in.name() + " " + hex(in_stub.write(value.data(), static_cast<pksize_t>(value.size()))));
}
void stub_timer(app_stub& in_stub, probe_line& in) {
    const std::string interval = in.word();
    if (interval == "post")
        in_stub.set_sync_model(c_sender_sync_model_on_post, 0);
    else
        in_stub.set_sync_model(c_sender_sync_model_on_timer, std::stod(interval));
    say("timer " + in.name() + " ok");
}
void stub_count(app_stub& in_stub, probe_line& in) {
    say("count " + in.name() + " " + std::to_string(in_stub.get_client_count()));
}
void stub_disconnect(app_stub& in_stub, probe_line& in) {
    const std::string ip = in.word();
    unsigned domain = 0, id = 0;
    in >> domain >> id;
    client_addr_t c;
    c.node_addr = node_addr_t(inet_addr(ip.c_str()), static_cast<domain_t>(domain));
    c.obj_id = static_cast<object_id_t>(id);
    in_stub.disconnect(c);
    say("disconnect " + in.name() + " ok");
}
void proxy_connect(app_proxy& in_proxy, probe_line& in) {
    const std::string kind = in.word();
    double limit = 5;
    in >> limit;
    double took = 0;
    const kova_err_t e = in_proxy.async_connect_return(in_proxy.async_connect(kind == "udp", limit), &took);
    say("connect " + in.name() + " " + hex(e));
}
void proxy_shutdown(app_proxy& in_proxy, probe_line& in) {
    in_proxy.shutdown();
    say("shutdown " + in.name() + " ok");
}
void proxy_tally(app_proxy& in_proxy, probe_line& in) {
    std::uint32_t from = 0, count = 0;
    in >> from >> count;
    in_proxy.tally(from, count);
    say("tally " + in.name() + " ok");
}
void proxy_tally_now(app_proxy& in_proxy, probe_line& in) { say("tally? " + in.name() + " " + in_proxy.tally_now()); }
void proxy_slow(app_proxy& in_proxy, probe_line& in) {
    unsigned ms = 0;
    in >> ms;
    in_proxy.m_slow_ms = ms;
    say("slow " + in.name() + " ok");
}

const std::pair<const char*, void (*)(app_stub&, probe_line&)> c_stub_commands[] = {
    {"answer", stub_answer}, {"end_on_connect", stub_end_on_connect}, {"create", stub_create},
    {"race", stub_race},     {"hold", stub_hold},                     {"write", stub_write},
    {"timer", stub_timer},   {"count", stub_count},                   {"disconnect", stub_disconnect}};
const std::pair<const char*, void (*)(app_proxy&, probe_line&)> c_proxy_commands[] = {
    {"connect", proxy_connect}, {"shutdown", proxy_shutdown}, {"tally", proxy_tally},
    {"tally?", proxy_tally_now}, {"slow", proxy_slow}};

// The objects the commands make, by name, and the threads of the bursts.
class information_probe {
public:
    void add_to(probe_commands& out_commands) {
        out_commands.set_unknown(kova_probe::say_unknown);
        out_commands.add("stub", [this](probe_line& in) { make_stub(in); });
        out_commands.add("proxy", [this](probe_line& in) { make_proxy(in); });
        out_commands.add_checked("burst", [this](probe_line& in) { return burst(in); });
        out_commands.add_checked("keep", [this](probe_line& in) { return keep(in); });
        out_commands.add_checked("see", [this](probe_line& in) { return see(in); });
        out_commands.add_checked("read", [this](probe_line& in) { return read(in); });
        out_commands.add_checked("destroy", [this](probe_line& in) { return destroy(in); });
        for (const auto& c : c_stub_commands) out_commands.add_checked(c.first, on_object(m_stubs, c.second));
        for (const auto& c : c_proxy_commands) out_commands.add_checked(c.first, on_object(m_proxies, c.second));
    }
    // The bursts end first; then the proxies, then the stubs.
    void end() {
        for (std::thread& t : m_work) t.join();
        m_proxies.clear();
        m_stubs.clear();
    }

private:
    void make_stub(probe_line& in) {
        kova_probe::make_stub(m_stubs, in, [&in] { return new app_stub(in.name(), code_of(in)); });
    }
    void make_proxy(probe_line& in) {
        kova_probe::make_proxy(m_proxies, in, "proxy", [&in] {
            const msg_code_t code = code_of(in);
            return new app_proxy(in.name(), code, in.word());
        });
    }
    // Values numbered from.. on a thread of its own; see the header.
    bool burst(probe_line& in) {
        app_stub* s = find_in(m_stubs, in.name());
        if (!s) return false;
        std::uint32_t from = 0, count = 0;
        size_t size = 0;
        long interval_us = 0;
        in >> from >> count >> size >> interval_us;
        const std::string name = in.name();
        m_work.emplace_back([=] {
            unsigned long failures = 0;
            auto next = std::chrono::steady_clock::now();
            for (std::uint32_t k = from; k < from + count; ++k) {
                if (interval_us > 0) {
                    std::this_thread::sleep_until(next);
                    next += std::chrono::microseconds(interval_us);
                }
                const std::string v = numbered(k, size);
                kova_err_t e = 0;
                // The packet memory is full of what is still on its way: wait until some has gone.
                while ((e = s->write(v.data(), static_cast<pksize_t>(v.size()))) == c_kova_err_empty_kova_memory)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (e != 0 && failures++ == 0) say("failed " + name + " " + hex(e));
            }
            say("burst " + name + " " + std::to_string(count) + " " + std::to_string(failures));
        });
        return true;
    }
    // The commands for a stub or a proxy alike.
    bool keep(probe_line& in) {
        app_stub* s = find_in(m_stubs, in.name());
        app_proxy* p = find_in(m_proxies, in.name());
        if (!s && !p) return false;
        kova_size_t n = 0;
        in >> n;
        if (s) s->set_history_size(n);
        else p->set_history_size(n);
        say("keep " + in.name() + " ok");
        return true;
    }
    bool see(probe_line& in) {
        app_stub* s = find_in(m_stubs, in.name());
        app_proxy* p = find_in(m_proxies, in.name());
        if (!s && !p) return false;
        kova_size_t n = 0;
        in >> n;
        say("see " + in.name() + " " + shown(s ? s->see_history(n) : p->see_history(n)));
        return true;
    }
    bool read(probe_line& in) {
        app_stub* s = find_in(m_stubs, in.name());
        app_proxy* p = find_in(m_proxies, in.name());
        if (!s && !p) return false;
        say("read " + in.name() + " " + (s ? read_of(*s) : read_of(*p)));
        return true;
    }
    bool destroy(probe_line& in) {
        app_stub* s = find_in(m_stubs, in.name());
        app_proxy* p = find_in(m_proxies, in.name());
        if (!s && !p) return false;
        say("destroy " + in.name() + " " + hex(s ? s->destroy() : p->destroy()));
        return true;
    }

    std::map<std::string, std::unique_ptr<app_stub>> m_stubs;
    std::map<std::string, std::unique_ptr<app_proxy>> m_proxies;
    std::vector<std::thread> m_work;
};

}  // namespace

int main() {
    information_probe probe;
    probe_commands commands(true);
    probe.add_to(commands);
    return kova_probe::app_probe_main(commands, [&] { probe.end(); });
}
