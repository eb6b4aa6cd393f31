// The scenarios of flow_bench, their options and the table they print.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "flow_rig.h"

namespace flow {

const char* const c_domain = "7370";
const char* const c_local = "127.0.0.1";
const char* const c_ip_a = "10.237.36.1";
const char* const c_ip_b = "10.237.36.2";
const unsigned long c_mib = 1ul << 20;

struct options {
    std::string log = "yes";
    unsigned long memsize = 0;  // 0: each scenario's own
    double seconds = 0;         // 0: each scenario's own
    unsigned runs = 1;
    // stopped
    std::vector<unsigned long> stopped{1, 3, 4};
    unsigned subs = 6;
    double stop_s = 15, free_s = 5, after_s = 10;
    bool end_kill = true;
    // slow
    unsigned long values = 2000;
    double burst_s = 2, callback_ms = 100, wait_s = 30;
    // churn, flood
    unsigned churn = 50, publishers = 2, n = 16;
    double rate = 500;
    // freeze
    unsigned stops = 25;
    double freeze_s = 2;
    // tcp-burst, udp-burst
    std::vector<unsigned long> bursts{3, 10}, ks{1, 4, 16}, sizes{8, 1024, 60000};
    double udp_s = 3, quiet_s = 5, cap_s = 150;
};

// One table: its head, then a row per case, each cell as wide as its head at least.
class table {
public:
    explicit table(const std::vector<std::string>& in_heads);
    void row(const std::vector<std::string>& in_cells) const;

private:
    std::vector<size_t> m_widths;
};

std::string fixed(double in_value, int in_decimals = 0);

// Result counts "0x40000004:80,0x40000000:6" ("-": none) by result.
std::map<std::string, unsigned long> parse_codes(const std::string& in_text);
// in_after less in_before, as "result:count,..." or "-".
std::string codes_since(const std::string& in_after, const std::string& in_before);
// A caller's calls and failures between two of its states: "<failed> of <calls> (<codes>)".
std::string calls_since(const std::vector<std::string>& in_now, const std::vector<std::string>& in_before);
// The count of in_code in in_text.
unsigned long code_count(const std::string& in_text, const std::string& in_code);

// Each scenario prints its table; false when a host or a role did not start.
bool run_stopped(const options& in_o);
bool run_slow(const options& in_o);
bool run_churn(const options& in_o);
bool run_flood(const options& in_o);
bool run_freeze(const options& in_o);
bool run_tcp_burst(const options& in_o);
bool run_udp_burst(const options& in_o);

}  // namespace flow
