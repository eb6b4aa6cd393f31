// The center program's network relay (TCP connections to the centers of other hosts,
// UDP datagrams) behind the routing's interface.
#pragma once

#include "Kova/Center/Interface/interface_center_network.h"

namespace Kova {
namespace General_Center {
namespace Center_Relay {

// class_center_relay_control owns one as m_network and points gp_center_network at it from its
// constructor until its destructor, which clears the global only if it still points there.
class class_center_network : public Kova::Center::Interface::interface_center_network {
public:
    int initialize() override;
    // Given the domain as its port; failure comes back as non-zero or as an exception.
    int add_server(domain_t in_port) override;
    int start() override;
    int stop() override;
    int finalize() override;

    int send_udp(struct_token& in_token, struct_packet* pin_pkt) override;
    int send_tcp_client(const struct_node_addr& in_dst, struct_token& in_token, struct_packet* pin_pkt) override;
    int send_tcp_server(const struct_node_addr& in_dst, struct_token& in_token, struct_packet* pin_pkt) override;
    int send_tcp_broadcast(struct_token& in_token, struct_packet* pin_pkt) override;
    // True while a connection's queue presses; *pio_wait_s may be lowered, never raised by the
    // caller's own code.
    bool is_link_pressing(double* pio_wait_s) override;
    int add_client(ip_t in_ip, domain_t in_port) override;
    int del_client(ip_t in_ip, domain_t in_port) override;
    domain_t get_gate_port_of_local(const struct_node_addr& in_remote) override;
    int add_membership(ip_t in_group, ip_t in_if, ip_t in_source, domain_t in_port) override;
    void drop_membership(ip_t in_group, ip_t in_if, ip_t in_source, domain_t in_port) override;
};

}  // namespace Center_Relay
}  // namespace General_Center
}  // namespace Kova
