// An information stub in this test process: a stub that records its clients and lets the test
// publish, its fixture with the subscriptions a test makes through the listen pipe, and the
// values of its history.
#pragma once

#include <string>
#include <vector>

#include "Kova/Common/Open/Kova/kova_history.h"
#include "Kova/Common/Open/Kova/kova_object_information.h"
#include "Kova/SDK/Interface/_kova_object.h"
#include "Kova/SDK/Stub/Information/_kova_object_information.h"
#include "stub_rig.h"

namespace kova_sdk_test {

constexpr msg_code_t c_code = 41;
constexpr ip_t c_if_1 = 0x0101A8C0u;  // 192.168.1.1
constexpr ip_t c_if_2 = 0x0102A8C0u;  // 192.168.2.1

class information_stub : public recording_stub<kova_object_information> {
public:
    explicit information_stub(msg_code_t in_code = c_code) : recording_stub(in_code) {}
    using kova_object_information::cancel;
    using kova_object_information::cancel_real;
    using kova_object_information::get;
    using kova_object_information::get_real;
    using kova_object_information::post;
    using kova_object_information::post_real;
    using kova_object_information::read;
    using kova_object_information::see_history;
    using kova_object_information::set_history_size;
    using kova_object_information::set_sync_model;
    using kova_object_information::write;

    _kova_object_information& handler() { return *_op->information_map.at(c_code); }
    bool m_tcp = false;

private:
    kova_err_t on_connect(const client_addr_t& in_client, const bool& in_tcp, const double& in_live,
                          const double& in_limit) override {
        m_tcp = in_tcp;
        return note_connect(in_client, in_live, in_limit);
    }
};

struct information_fixture : stub_fixture<information_stub> {
    explicit information_fixture(int in_test, unsigned in_center_depth = 16)
        : stub_fixture(in_test, c_code, in_center_depth) {}

    // A packet as it came in through interface in_if.
    struct_token make(const packet_spec& in_spec, ip_t in_if) {
        struct_token t = rig.make(in_spec);
        t.get_header_packet()->mct_if = in_if;
        return t;
    }
    // A packet of a proxy into the listen pipe, as it came in through interface in_if.
    void push(const packet_spec& in_spec, ip_t in_if = c_if_1) { sdk_rig::push(rig.m_listen, make(in_spec, in_if)); }
    // Subscribes a proxy through the listen pipe and takes its confirm off the center pipe.
    void subscribe(bool in_tcp, ip_t in_ip, object_id_t in_proxy, ip_t in_if = c_if_1) {
        push(from(in_tcp ? c_mt_information_tcp_connect : c_mt_information_udp_connect, in_ip, in_proxy), in_if);
        struct_packet confirm;
        ASSERT_TRUE(rig.center_receive(confirm));
        ASSERT_EQ(confirm.header.type, in_tcp ? c_mt_information_tcp_confirm : c_mt_information_udp_confirm);
    }
};

// The values of the stub's history, newest first.
inline std::vector<std::string> history_of(information_stub& in_stub, kova_size_t in_n = 10) {
    kova_history h(in_stub.see_history(in_n));
    std::vector<std::string> out;
    for (std::size_t i = 0; i < h.size(); ++i)
        out.emplace_back(static_cast<const char*>(h[i].p_buffer), h[i].size);
    return out;
}

}  // namespace kova_sdk_test
