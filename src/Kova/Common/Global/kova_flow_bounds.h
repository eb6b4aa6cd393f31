// The bounds of the flow of packets from their senders to a slower reader, each with why it has
// its value. Every queue on the way is bounded; beyond a queue's bound a packet fares by the
// overflow rule of its kind (class_overflow_policy.h), and a queue that stays above its mark
// holds its senders back for a while before it falls behind (class_behind_clock.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kova {
namespace Common {
namespace Global {

// How long a queue above its mark holds its senders back before it counts as fallen behind and
// holds nobody any more. A reader that drains as fast as it is fed on average comes down to the
// mark well within it, so that a burst reaches it whole; a stopped one stalls the others at most
// this long, once each time it falls behind.
constexpr double c_behind_s = 0.1;

// A reader is behind when the oldest packet waiting for it in a queue has waited this long: then
// a value or command replaces the older one of its stream still waiting there, and one that
// reaches the front with a newer one of its stream behind it is passed over (both counted as
// replaced), so that a slow reader is on the newest of each stream within a callback or two. A
// reader whose callbacks keep up has nothing wait this long and gets every packet in order: it is
// long beside what a loaded host keeps a reader's threads from running, so that a reader that
// keeps up on average still gets a whole burst, and short beside the minutes a slow reader would
// take to work through a burst one packet at a time.
constexpr double c_newest_after_s = 0.5;
// A reader is behind only while its last callback took this long: a slow callback, not a reader
// slowed with its whole process (a loaded host), which gets a burst whole as its queues press.
constexpr double c_slow_callback_s = 0.02;

// The longest a sender that waits for a pipe's room (the SDK's waiting sends, the network
// threads' hand-off to the center pipe), or the center thread with packets kept for full pipes,
// goes without trying again. The reader's wake can be missed (it may find the pipe full again,
// or come from a process that died in between): a missed one then costs at most this, which is
// short beside a packet's usual limit and long enough that an idle wait costs nothing.
constexpr double c_room_retry_s = 0.1;

// What waits for one process may hold this part of the packet memory, in the center's backlog
// for it and in its own queues each (a sixteenth: an eighth in all, beside its listen pipe), so
// that a dozen stalled processes still leave the others room. A packet counts at what its blocks
// cost the memory (struct_packet::get_held_bytes), not at its payload's bytes.
constexpr std::size_t c_process_share_divisor = 16;

// What waits in all the host's queues together (every center's backlogs, every application's
// serial queues: class_host_waiting) grows beyond a quarter of the packet memory, or beyond this
// many packets, only for queues that keep up: one that has fallen behind takes no more while the
// count is beyond them, and what comes for it fares by the overflow policy. So processes that
// have fallen behind hold at most a quarter of the memory between them however many stop, and
// every operation on the memory walks a bounded number of blocks for them.
constexpr std::size_t c_host_waiting_divisor = 4;
constexpr std::size_t c_host_waiting_count = 4096;

// A queue's mark: a quarter of its bound. The center's backlog for a process presses above it;
// a queue that fell behind presses again only once it has come down to it, with room for a
// burst of three times as much before it meets its bound again.
constexpr std::size_t c_mark_divisor = 4;

// A center's backlog for a process also presses above this many packets, whatever their bytes:
// two of the center's batches (16 tokens), what a process that keeps up holds between two of its
// reads. Every operation on the packet memory walks every block waiting here, so a deeper backlog
// only slows the host. A batch's copies for a process with several proxies go past it at once;
// the backlog falls behind only once its oldest packet has waited c_behind_s, so a process that
// drains them, only slower than its publishers send, holds them to its pace.
constexpr std::size_t c_backlog_soft_count = 32;
// A TCP connection's queue of one-way packets to another host presses above this many: the far
// center takes what the connection's 16 KiB buffers carry at a time, so the queue drains in
// steps, and a mark as shallow as a process's would stop the center's intake at every step.
constexpr std::size_t c_link_soft_count = 128;

// Packets the center keeps for one process's full pipe, a fixed ring taken when the backlog is
// made so that keeping allocates nothing. A process that keeps up holds its backlog near the mark
// (c_backlog_soft_count), and a batch's copies for its proxies go past it before the center stops
// taking (16 proxies of one process: 256 copies): this is what a burst needs and little more.
// Beyond, a stalled process's backlog would only keep stale packets, each a block or two that
// every operation of every process on the packet memory walks until it reads again. Large packets
// meet the byte share first.
constexpr std::size_t c_backlog_capacity = 512;
// Past the ring wait only packets whose loss nobody would hear of (control packets, the ends of
// relations), which nobody sends again: one for every object id of a domain.
constexpr std::size_t c_backlog_overflow_capacity = 65536;

// One-way packets this process's serial queues hold charged, a fixed table taken at the
// processor's start so that charging allocates nothing: what they hold once the process has
// fallen behind, and keeps the newest. A process with sixteen proxies of one stub under a burst
// on a slowed host (the sanitizers) lost values at 256; a slow reader's queues keep the newest
// of each stream long before this, and processes that have fallen behind are held to the host's
// count (c_host_waiting_count), large packets to the byte share.
constexpr std::uint32_t c_queue_charge_slots = 1024;
// Above this many charges a process's listeners press, and what is on its way to it waits in its
// listen pipe and its center's backlog. Every operation on the packet memory walks every block
// waiting: queues that are deeper than their callbacks need make the whole host slower, and the
// deepest make the process itself slower than its publishers. Four publishers bursting to one
// process with a proxy each keep it busy from a few dozen. It falls behind only once its oldest
// packet has waited c_behind_s: one whose callbacks take more than this many packets in that
// time (and a quarter more, as a pressing listener goes on once a quarter of them are taken)
// presses on, its publishers at its pace, and gets a burst whole.
constexpr std::uint32_t c_queue_press_count = 64;

// A request waits behind no more than this many packets (a listen pipe's or a serial queue's):
// beyond, its sender is answered busy at once rather than kept waiting on a slow reader.
constexpr std::size_t c_request_queue_limit = 16;

// Senders that wait while the center pipe is full (the center's network threads, the SDK's
// waiting sends) fill it up to this many tokens of its 32. The rest stays for the single tries
// of the host's applications (a call, a signal, a connect), refused at once when the pipe is
// full: a flood from the network or from another application must not starve them.
constexpr std::size_t c_center_waiting_depth = 24;

// How long a command proxy's post waits for room in the center pipe in all. The center holds its
// intake for one slow process at most c_behind_s; one that takes nothing for a second is stalled,
// and the post is refused rather than left hanging (the caller posts again, knowing what is
// newest by then).
constexpr double c_post_wait_s = 1.0;

// The kernel's buffers of a connection between two centers, each way (the kernel doubles it for
// its own accounting). What waits there has passed every rule of the link's queue (newest of its
// stream, calls first): a burst of small values that filled buffers of megabytes would keep a
// call's answer, and the newest value, behind a hundred thousand older ones at the far center's
// pace. This much still fills a local network's round trip many times over.
constexpr std::size_t c_link_socket_buffer = 16 * 1024;

// Received datagrams the full center pipe refused, held as the newest of their streams: one
// for each stream of values and commands a center takes by UDP at once in practice.
constexpr std::size_t c_udp_hold_streams = 64;
// While it holds some, how long the UDP receive waits for the center pipe's room at a time
// before it reads its socket again: far below what the socket's buffer holds of a burst.
constexpr double c_udp_hold_wait_s = 0.01;

// Streams of posted values and commands whose last datagram a center keeps to send again once the
// stream is quiet (class_udp_resend): as many as the receiving side holds.
constexpr std::size_t c_udp_resend_streams = c_udp_hold_streams;
// How long a stream goes without a newer datagram before its last is sent again: past a burst's
// end, when its datagrams no longer crowd the wire and the receiver's socket, and short beside the
// second within which a receiver that keeps up is to be on the last value.
constexpr double c_udp_resend_quiet_s = 0.1;
// How many times it is sent again, each after twice the quiet before (0.1 s, 0.3 s and 0.7 s after
// it, within that second): the last of a burst is lost only if all of them are, and a receiver
// whose socket is still full of the burst a while after its end gets one of the later ones.
constexpr unsigned c_udp_resends = 3;

}  // namespace Global
}  // namespace Common
}  // namespace Kova
