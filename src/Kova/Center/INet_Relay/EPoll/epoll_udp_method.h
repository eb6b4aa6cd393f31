// The UDP socket of a domain port: open, close, the send and receive steps, multicast.
#pragma once

#include <netinet/in.h>

#include <cstddef>

#include "Kova/Center/INet_Relay/EPoll/epoll_global.h"
#include "Kova/Common/Open/Kova/kova_err.h"

namespace Kova {
namespace Center {
namespace INet_Relay {
namespace EPoll {

int udp_initialize(unsigned short in_port);
int udp_finalize();
int send_udp(struct_epoll_overlapped_ex* p_overlapped);
// The UDP send thread between its events: sends again the posts that are due of those kept for
// it (class_udp_resend); the milliseconds until the next is due, -1 when none is kept.
int resend_udp();
int recv_udp(struct_epoll_overlapped_ex* p_overlapped);
void set_multicast_if(const unsigned long& multicast_if, const unsigned short& in_port);
// Hands a received packet to the center pipe, behind what is held; one the pipe refuses is held
// as the newest of its stream, or dropped and counted.
Kova::kova_err_t send_center_from_udp(Kova::struct_token token, Kova::packet_t* p_pkt);
// Received datagrams dropped because the center pipe refused them and none could be held, since
// the start.
std::size_t get_dropped_datagram_count();

// A datagram with this header from in_from may come in on the socket of in_port: only the
// kinds a center sends by UDP (broadcasts, commands, information values), and from this host
// only what its center sent itself (from the domain port of an address of its interfaces; its
// own broadcasts are dropped apart). Anything else would speak for this host's objects or for
// objects of a node whose identity comes with its TCP connection.
bool is_network_datagram(const Kova::struct_header& in_header, const sockaddr_in& in_from, unsigned short in_port);

// A datagram of in_length bytes whose first 24 bytes are pin_header may become a packet: at
// least a header, version 2, and exactly as long as its size field says.
bool is_acceptable_datagram(const Kova::struct_header* pin_header, size_t in_length);

}  // namespace EPoll
}  // namespace INet_Relay
}  // namespace Center
}  // namespace Kova
