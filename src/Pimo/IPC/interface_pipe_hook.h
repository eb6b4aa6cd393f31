// Told of every element that leaves this process through a pipe or arrives in it, inside
// the pipe's lock, on both sides of the change of the ring: for whoever must know what the
// elements carry (references to blocks of the shared heap, for one).
//
// A process can be killed between the two sides. So that what the element carries is
// neither lost nor given back twice, the pipe keeps a transit record beside its ring while
// the ring changes (class_pipe_transit), and the hook marks the element's references as in
// transit in the process's own account. A record found still set by the next holder of the
// lock was left by a dead process; that holder alone sees whether the ring had changed, and
// its hook settles the marks (on_dead_transit).
//
// A move without a record (its pipe's creator made none, or a dead holder's record still
// waits to be settled) is told to the hook in one step each instead:
// what leaves is gone before the ring takes it, what arrives is held once the ring gave it
// up. A process killed between loses those references, but never gives them back twice.
#pragma once

#include <cstddef>

#include "Pimo/OS/Linux/pimo_typedef.h"

namespace Pimo {
namespace IPC {

// References one element carries at most.
constexpr size_t c_transit_refs = 2;

class interface_pipe_hook {
public:
    typedef u_int32_t refs_t[c_transit_refs];

    virtual ~interface_pipe_hook() {}
    // The references in_elem carries (0 for none). False when this process keeps no account of
    // them now: the hook is then told nothing more of the element.
    virtual bool get_refs(const byte_t* in_elem, refs_t& out_refs) = 0;
    // A push: before the ring takes the element (nothing can refuse it any more), and after.
    virtual void on_leaving(const refs_t& in_refs) = 0;
    virtual void on_left(const refs_t& in_refs) = 0;
    // A take: before the ring gives the element up, and after.
    virtual void on_arriving(const refs_t& in_refs) = 0;
    virtual void on_arrived(const refs_t& in_refs) = 0;
    // The same without a transit record: a push's, before the ring takes the element; a
    // take's, after the ring gave it up.
    virtual void on_left_unrecorded(const refs_t& in_refs) = 0;
    virtual void on_arrived_unrecorded(const refs_t& in_refs) = 0;
    // The process in_pid died inside a push (in_push) or a take of in_refs, after the ring had
    // changed (in_changed) or before. False when this process cannot settle it: the record then
    // waits for a holder that can.
    virtual bool on_dead_transit(u_int32_t in_pid, const refs_t& in_refs, bool in_push, bool in_changed) = 0;
};

}  // namespace IPC
}  // namespace Pimo
