// What the application probes (probe_call_app, probe_command_app, probe_event_app,
// probe_information_app) share: their main with the commands they all have, and what they
// print: whole lines, one thread at a time, results in hex and clients as ip:domain:object.
#pragma once

#include <arpa/inet.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Kova/kova.h"
#include "probe_main.h"

namespace kova_probe {

// Milliseconds since in_from, as the probes report how long a request took.
inline long ms_since(std::chrono::steady_clock::time_point in_from) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - in_from).count());
}

inline std::string hex(Kova::kova_err_t in_err) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", in_err);
    return buf;
}

// "-" is no data, "pat:<n>" n pattern bytes, anything else the text itself.
inline std::string make_data(const std::string& in_text) {
    if (in_text == "-") return "";
    if (in_text.rfind("pat:", 0) == 0) {
        std::string out(std::stoul(in_text.substr(4)), '\0');
        for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + (i * 7) % 26);
        return out;
    }
    return in_text;
}

// Up to 40 bytes as they are, longer payloads as "#" and their FNV-1a hash.
inline std::string show(const void* pin_data, size_t in_size) {
    if (in_size == 0 || !pin_data) return "-";
    const unsigned char* p = static_cast<const unsigned char*>(pin_data);
    if (in_size <= 40) return std::string(reinterpret_cast<const char*>(p), in_size);
    std::uint32_t h = 2166136261u;
    for (size_t i = 0; i < in_size; ++i) h = (h ^ p[i]) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "#%08x", h);
    return buf;
}

// "quiet": every packet that the listeners of this process hold is done. The end of a plain
// object takes the processor's write lock, which waits for the read lock each listener holds
// for its packet, callbacks and release included; nothing is sent. After the host's drain
// (probe_service_client), which sees each packet queued before it taken by a listener, it ends
// what the drain left in the listeners' hands.
inline void wait_for_listeners() { Kova::kova_object barrier; }

inline std::string ip_text(Kova::ip_t in_ip) {
    in_addr a{};
    a.s_addr = in_ip;
    char buf[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

inline std::string client(Kova::client_addr_t const& in_client) {
    return ip_text(in_client.node_addr.ip) + ":" + std::to_string(in_client.node_addr.port) + ":" +
           std::to_string(in_client.obj_id);
}

// The object of in_map named in_name, or null.
template <typename map_t>
typename map_t::mapped_type::pointer find_in(map_t& in_map, const std::string& in_name) {
    const auto found = in_map.find(in_name);
    return found == in_map.end() ? nullptr : found->second.get();
}

// The handler of a command whose object must be there: in_handler with the object of in_map
// that the line names, or, when there is none of that name, false (an unknown command).
template <typename object_t>
probe_commands::checked_t on_object(std::map<std::string, std::unique_ptr<object_t>>& in_map,
                                    void (*in_handler)(object_t&, probe_line&)) {
    return [&in_map, in_handler](probe_line& in_line) {
        object_t* object = find_in(in_map, in_line.name());
        if (object) in_handler(*object, in_line);
        return object != nullptr;
    };
}

// A "stub" line's object: "<domain> <id>", then the rest of the line read by in_make, which
// makes the object; created there, it answers "stub <name> <result> <its id>".
template <typename stub_t, typename make_t>
void make_stub(std::map<std::string, std::unique_ptr<stub_t>>& io_stubs, probe_line& in_line, const make_t& in_make) {
    unsigned domain = 0, id = 0;
    in_line >> domain >> id;
    std::unique_ptr<stub_t>& made = io_stubs[in_line.name()];
    made.reset(in_make());
    const Kova::kova_err_t e = made->create(static_cast<Kova::domain_t>(domain), static_cast<Kova::object_id_t>(id));
    say("stub " + in_line.name() + " " + hex(e) + " " + std::to_string(made->get_object_id()));
}

// A proxy line's object: "<domain> <server ip> <stub id>", then the rest read by in_make, which
// makes the proxy; created there, it answers "<in_answer> <name> <result> <its local id>".
template <typename proxy_t, typename make_t>
void make_proxy(std::map<std::string, std::unique_ptr<proxy_t>>& io_proxies, probe_line& in_line,
                const std::string& in_answer, const make_t& in_make) {
    unsigned domain = 0, id = 0;
    std::string ip;
    in_line >> domain >> ip >> id;
    std::unique_ptr<proxy_t>& made = io_proxies[in_line.name()];
    made.reset(in_make());
    const Kova::kova_err_t e = made->create(static_cast<Kova::domain_t>(domain), inet_addr(ip.c_str()),
                                            static_cast<Kova::object_id_t>(id));
    say(in_answer + " " + in_line.name() + " " + hex(e) + " " + std::to_string(made->get_local_object_id()));
}

// The next word of the line as a code.
inline Kova::msg_code_t code_of(probe_line& in_line) {
    unsigned code = 0;
    in_line >> code;
    return static_cast<Kova::msg_code_t>(code);
}

// How most application probes answer a command they do not know, or whose object is not there.
inline void say_unknown(probe_line& in_line) { say("unknown " + in_line.command() + " " + in_line.name()); }

// The main of an application probe: "pid <pid>", then its commands (each naming its object in
// its second word) and those every application probe has:
//   init [listeners]   the SDK's default of 8 listener threads, or as many as given
//   quiet              see wait_for_listeners
//   exit
// then in_end takes down what the commands made, and the SDK is finalized.
inline int app_probe_main(probe_commands& in_commands, const std::function<void()>& in_end) {
    in_commands.add("init", [](probe_line& in_line) {
        if (in_line.name().empty())
            Kova::initialize();
        else
            Kova::initialize(static_cast<unsigned>(std::stoul(in_line.name())), 16, 1);
        say("initialized");
    });
    in_commands.add("quiet", [](probe_line&) {
        wait_for_listeners();
        say("quiet");
    });
    say_pid();
    probe_main(in_commands);
    in_end();
    Kova::finalize();
    return 0;
}

}  // namespace kova_probe
