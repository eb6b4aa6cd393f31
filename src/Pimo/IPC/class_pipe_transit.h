// The transit record of a shared pipe (see interface_pipe_hook.h), in a segment of its own
// beside the ring: the ring's segment name with "transit" appended. The ring keeps its shared
// layout, which programs that know nothing of the record read and write in place.
//
// The pipe's creator makes it and clears it before it makes the pipe's lock, so every opener
// finds it. An opener takes it only when it is whole and was made for the very ring it has
// mapped; a pipe without one (its creator made none, or what bears the name is not one)
// moves its elements without a record (see interface_pipe_hook.h for what that costs).
//
// Threads: every access but is_set is made under the pipe's lock; the segment is
// world-writable, so what is read from it is checked before it is used.
#pragma once

#include <string>

#include "Pimo/IPC/interface_pipe_hook.h"
#include "Pimo/OS/Linux/class_shared_memory.h"
#include "Pimo/OS/Linux/pimo_typedef.h"

namespace Pimo {
namespace IPC {

// Written by the holder of the pipe's lock before the ring changes, cleared after.
struct struct_pipe_transit {
    u_int32_t state;     // none, or a push or take; once judged, whether the ring had changed
    u_int32_t pid;       // the process in the middle of it
    u_int32_t position;  // the tail before a push, the head before a take
    u_int32_t refs[c_transit_refs];
};

class class_pipe_transit {
public:
    static const char* const c_suffix;  // "transit"

    class_pipe_transit() : mp_area(nullptr) {}
    ~class_pipe_transit() {}
    class_pipe_transit(const class_pipe_transit&) = delete;
    class_pipe_transit& operator=(const class_pipe_transit&) = delete;

    // Creator: made (a left-behind one taken over) and cleared for in_ring, the ring's
    // segment, named in_ring_name. 0, or the segment's failure (the pipe then has none).
    OS::vimra_err_t eproc_create(const std::string& in_ring_name, const OS::class_shared_memory& in_ring);
    // User: 0, or the segment's failure, or -1 when what bears the name is not the record of in_ring.
    OS::vimra_err_t eproc_open(const std::string& in_ring_name, const OS::class_shared_memory& in_ring);
    void proc_close();
    void proc_destroy();
    bool is_live() const { return mp_area != nullptr; }

    // A record is set: read outside the lock, as a hint. False without a record.
    bool is_set() const;
    // A record a dead holder left is judged against the ring's in_head and in_tail (nobody
    // has moved the ring since its death) and settled where in_hook can (else a later holder
    // settles it); a record that means nothing is dropped.
    void proc_settle(u_int32_t in_head, u_int32_t in_tail, interface_pipe_hook* pin_hook);
    // Records this process's push (in_push) or take of in_refs at in_position. False when
    // there is nothing to write it in: no record, or a dead holder's that waits to be settled.
    bool begin(bool in_push, u_int32_t in_position, const interface_pipe_hook::refs_t& in_refs);
    void end();

private:
    struct struct_area;

    OS::class_shared_memory m_memory;
    struct_area* mp_area;  // null without a record
};

}  // namespace IPC
}  // namespace Pimo
