// What becomes of a packet offered to a bounded queue of packets for a slower reader: one rule for
// every such queue, the center's backlog for a full pipe (class_pipe_backlog), an application's
// serial queues (kova_sdk_processor::qbuffering) and the UDP receive's hold of what the full
// center pipe refused (class_newest_hold).
//
// A value or command for a reader that is behind (a slow callback, and the oldest packet waiting
// for it has waited c_newest_after_s) takes the place of the older one of its stream still
// waiting, bound or not:
// a slow reader is on the newest of each stream, while one that keeps up gets every one in order.
// Else, within the queue's bound (by count and by bytes: its share) a packet is appended. Beyond
// it the packet fares by its kind's rule (struct_packet::get_overflow_rule):
//   drop (events, broadcasts): dropped, and counted by the caller;
//   newest (information values, commands): the older packet of its stream still waiting leaves
//       and the new one goes to the back, so that the newest is never the one lost;
//   keep (control packets, the ends of relations, replies), and a value or command with none
//       of its stream waiting: appended past the bound while the queue has room past it.
// With no room past the bound either, the packet takes the place of the oldest droppable one,
// where the queue has one to give up; else it waits beyond that room, where the queue keeps
// such a place for it (what nobody would hear the loss of, which nobody sends again); else it
// is refused: its sender is answered busy, or it is dropped and counted when it has no answer.
#pragma once

#include "Kova/Common/Hidden/struct_packet.h"

namespace Kova {
namespace Common {
namespace Global {

class class_overflow_policy {
public:
    typedef struct_packet::enum_overflow enum_rule;
    enum class enum_verdict {
        append,   // at the back
        replace,  // at the back; the older packet of its stream taken out
        evict,    // at the back; the oldest droppable packet taken out
        drop,     // not taken: the packet itself is to be dropped
        refuse    // not taken: no room for a packet that may not be dropped
    };

    // The verdict for a packet of in_rule. in_queue answers, asked only as far as the rule needs:
    //   bool is_behind()        its reader is behind (c_newest_after_s, c_slow_callback_s);
    //   bool is_within_bound()  the packet fits the queue's bounds;
    //   bool find_older()       the older packet of its stream waits, newest first (the queue
    //                           notes which, for a replace);
    //   bool has_room()         the queue has room for it past its bound;
    //   bool find_droppable()   a droppable packet waits whose place it may take (noted);
    //   bool has_room_beyond()  it may wait beyond that room.
    template <typename queue_t>
    static enum_verdict decide(queue_t& in_queue, enum_rule in_rule) {
        if (in_rule == enum_rule::newest && in_queue.is_behind() && in_queue.find_older()) return enum_verdict::replace;
        if (in_queue.is_within_bound()) return enum_verdict::append;
        if (in_rule == enum_rule::drop) return enum_verdict::drop;
        if (in_rule == enum_rule::newest && in_queue.find_older()) return enum_verdict::replace;
        if (in_queue.has_room()) return enum_verdict::append;
        if (in_queue.find_droppable()) return enum_verdict::evict;
        if (in_queue.has_room_beyond()) return enum_verdict::append;
        return enum_verdict::refuse;
    }
};

}  // namespace Global
}  // namespace Common
}  // namespace Kova
