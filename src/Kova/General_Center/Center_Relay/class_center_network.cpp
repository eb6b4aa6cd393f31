/*
 * Forwards each interface_center_network call to the function of the same name in
 * Kova::Center::INet_Relay, passing the arguments through and returning its result unchanged. The
 * class keeps no state; what a call acts on lives behind those functions. Nothing is caught here,
 * so an exception from the relay, as add_server throws for a port it cannot open, reaches the
 * caller. class_center_relay_control calls initialize, add_server with its domain, then start, and
 * at teardown stop then finalize.
 */
#include "Kova/General_Center/Center_Relay/class_center_network.h"

#include "Kova/Center/INet_Relay/inet_relay.h"

namespace Kova {
namespace General_Center {
namespace Center_Relay {

namespace net = Kova::Center::INet_Relay;

int class_center_network::initialize() { return net::initialize(); }
int class_center_network::add_server(domain_t in_port) { return net::add_server(in_port); }
int class_center_network::start() { return net::start(); }
int class_center_network::stop() { return net::stop(); }
int class_center_network::finalize() { return net::finalize(); }

// The token and header pointer go to the relay as given; any change the relay makes to the token
// is seen by the caller.
int class_center_network::send_udp(struct_token& in_token, struct_packet* pin_pkt) {
    return net::send_udp(in_token, pin_pkt);
}
int class_center_network::send_tcp_client(const struct_node_addr& in_dst, struct_token& in_token,
                                          struct_packet* pin_pkt) {
    return net::send_tcp_client(in_dst, in_token, pin_pkt);
}
int class_center_network::send_tcp_server(const struct_node_addr& in_dst, struct_token& in_token,
                                          struct_packet* pin_pkt) {
    return net::send_tcp_server(in_dst, in_token, pin_pkt);
}
// The relay control passes a wait preset to c_behind_s and waits on its center pipe for the time
// left in *pio_wait_s.
bool class_center_network::is_link_pressing(double* pio_wait_s) { return net::is_link_pressing(pio_wait_s); }

int class_center_network::send_tcp_broadcast(struct_token& in_token, struct_packet* pin_pkt) {
    return net::send_tcp_broadcast(in_token, pin_pkt);
}
int class_center_network::add_client(ip_t in_ip, domain_t in_port) { return net::add_client(in_ip, in_port); }
int class_center_network::del_client(ip_t in_ip, domain_t in_port) { return net::del_client(in_ip, in_port); }
domain_t class_center_network::get_gate_port_of_local(const struct_node_addr& in_remote) {
    return net::get_gate_port_of_local(in_remote);
}
int class_center_network::add_membership(ip_t in_group, ip_t in_if, ip_t in_source, domain_t in_port) {
    return net::add_membership(in_group, in_if, in_source, in_port);
}
void class_center_network::drop_membership(ip_t in_group, ip_t in_if, ip_t in_source, domain_t in_port) {
    net::drop_membership(in_group, in_if, in_source, in_port);
}

}  // namespace Center_Relay
}  // namespace General_Center
}  // namespace Kova
