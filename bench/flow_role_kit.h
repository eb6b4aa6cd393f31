// What the roles of flow_bench share: their lines, their command loop, their worker thread.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Kova/kova.h>

#include "bench_series.h"

namespace flow {
namespace kit {

constexpr Kova::msg_code_t c_code = 1;        // every kind's code
constexpr Kova::msg_code_t c_churn_code = 2;  // the churned stubs' events

using kova_bench::now_ns;
using kova_bench::say;

inline void sleep_ms(double in_ms) {
    if (in_ms > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(in_ms * 1000)));
}

inline std::uint32_t number_of(const void* pin_data, size_t in_size) {
    std::uint32_t k = 0;
    if (pin_data && in_size >= 4) std::memcpy(&k, pin_data, 4);
    return k;
}

inline std::string hex(Kova::kova_err_t in_err) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", in_err);
    return text;
}

// "result:count,..." of the results other than success; "-" when there are none.
inline std::string codes_text(const std::map<Kova::kova_err_t, unsigned long>& in_codes) {
    std::string out;
    for (const auto& c : in_codes)
        if (c.first != Kova::c_kova_success) out += (out.empty() ? "" : ",") + hex(c.first) + ":" + std::to_string(c.second);
    return out.empty() ? "-" : out;
}

inline std::vector<Kova::object_id_t> id_list(const char* in_text) {
    std::vector<Kova::object_id_t> out;
    std::istringstream in(in_text);
    for (std::string id; std::getline(in, id, ',');)
        if (!id.empty()) out.push_back(static_cast<Kova::object_id_t>(std::atoi(id.c_str())));
    return out;
}

// The command loop: "state" and "quit" here, every other verb to in_verb.
inline void serve(const std::function<std::string()>& in_state,
           const std::function<void(const std::string&, std::istringstream&)>& in_verb) {
    say("ready");
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd == "quit") break;
        if (cmd == "state")
            say("state " + in_state());
        else
            in_verb(cmd, in);
    }
}

// One worker thread, started by go and ended by halt (which waits for it).
class runner {
public:
    ~runner() { halt(); }
    void go(const std::function<void(const std::atomic<bool>&)>& in_work) {
        halt();
        m_stop = false;
        m_thread = std::thread([this, in_work] { in_work(m_stop); });
    }
    void halt() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    // "go": in_step again and again until halted -> "going"; "halt" -> "halted".
    void verb(const std::string& in_cmd, const std::function<void()>& in_step) {
        if (in_cmd == "go") {
            go([in_step](const std::atomic<bool>& in_stop) {
                while (!in_stop) in_step();
            });
            say("going");
        } else if (in_cmd == "halt") {
            halt();
            say("halted");
        } else {
            say("unknown " + in_cmd);
        }
    }

private:
    std::atomic<bool> m_stop{true};
    std::thread m_thread;
};

// Waits up to in_seconds for in_proxy's stub to be seen.
inline bool wait_live(Kova::kova_proxy_object& in_proxy, double in_seconds) {
    const std::int64_t until = now_ns() + static_cast<std::int64_t>(in_seconds * 1e9);
    while (!in_proxy.is_live() && now_ns() < until) usleep(1000);
    return in_proxy.is_live();
}

}  // namespace kit
}  // namespace flow
