/*
 * Moves fixed-size elements between processes through a ring laid out in a shared segment named by
 * the pipe's name with "pipe" appended, beside a global lock, an arrival event, an optional room
 * event and, when a hook is set, a transit record. The creator builds the segment, ring, record,
 * event and lock in that order; an opener opens the lock, event and segment, then checks the
 * ring's header under the lock and keeps the geometry it found. Every operation then takes the
 * lock, checks the ring against that geometry with is_sane, and settles any record a dead holder
 * left before moving elements. Each move the hook can name is written into the transit record
 * before the ring changes and cleared after. Receivers wait on the event outside the lock, and a
 * take that frees room wakes senders through the room event and the room hook.
 */
#include "Pimo/IPC/class_shared_pipe.h"

#include <string>

#include "Pimo/OS/Linux/class_locker.h"

namespace Pimo {
namespace IPC {

using namespace OS;

const char* const class_shared_pipe::str_name = "pipe";

namespace {
// Keeps a corrupt or hostile size from asking for an absurd segment.
constexpr u_int64_t c_max_segment = 1ull << 32;
}  // namespace

vimra_err_t class_shared_pipe::eproc_create(const char* in_name, const u_int32_t& in_size, const u_int32_t& in_elem_size) {
    return create(in_name, in_size, in_elem_size, false);
}

vimra_err_t class_shared_pipe::eproc_create_app(const char* in_name, const u_int32_t& in_size,
                                                const u_int32_t& in_elem_size) {
    return create(in_name, in_size, in_elem_size, true);
}

vimra_err_t class_shared_pipe::create(const char* in_name, const u_int32_t& in_size, const u_int32_t& in_elem_size,
                                      bool in_app) {
    // One slot always stays empty so that a full ring differs from an empty one: in_size 3 gives
    // qsize 4, and test_full holds once three elements are in.
    const u_int64_t qsize = static_cast<u_int64_t>(in_size) + 1;
    // Computed in 64 bits: elem size 16 with qsize 4 needs 16 * 4 + 20 = 84 bytes.
    const u_int64_t bytes = static_cast<u_int64_t>(in_elem_size) * qsize + class_queue::c_header_size;
    // An in_size of 0xFFFFFFFF would make qsize 2^32, which no longer fits the ring's 32-bit
    // fields.
    if (in_elem_size == 0 || qsize > 0xFFFFFFFFull || bytes > c_max_segment) return c_vimra_unknown;
    const std::string s = std::string(in_name) + str_name;

    vimra_err_t r = in_app ? m_memory.eproc_create_app(s.c_str(), static_cast<size_t>(bytes))
                           : m_memory.eproc_create(s.c_str(), static_cast<size_t>(bytes));
    if (r != c_vimra_success) return r;
    // A segment without a mapping is removed again, so nothing of a half-made pipe stays behind.
    mp_queue = static_cast<class_queue*>(m_memory.get_pointer());
    if (!mp_queue) {
        m_memory.proc_destroy();
        return c_vimra_unknown;
    }
    // Sets head and tail to 0 and valid to 1; a later shutdown clears valid.
    mp_queue->proc_initialize(static_cast<u_int32_t>(qsize), in_elem_size);
    // Before the lock, so that whoever can open the pipe finds it. Without it the pipe still
    // works: its moves go unrecorded.
    if (mp_hook != nullptr) m_transit.eproc_create(s, m_memory);
    // Each later failure undoes what was made before it, in reverse order.
    r = m_event.eproc_create_global(s.c_str(), false);
    if (r != c_vimra_success) {
        m_transit.proc_destroy();
        m_memory.proc_destroy();
        mp_queue = nullptr;
        return r;
    }
    m_mutex.proc_want_gate();  // senders and readers of many processes queue on it
    // The lock is made last and is the first thing an opener opens, so an opener that finds it
    // also finds the event, the segment and any record.
    r = m_mutex.eproc_create_global(s.c_str(), false);
    if (r != c_vimra_success) {
        m_event.proc_destroy();
        m_transit.proc_destroy();
        m_memory.proc_destroy();
        mp_queue = nullptr;
        return r;
    }
    // The geometry every later is_sane check trusts, kept in this process rather than read from
    // the shared header.
    m_qsize = static_cast<u_int32_t>(qsize);
    m_elem_size = in_elem_size;
    // Without it the pipe still works: its senders poll for room.
    m_has_room = m_want_room && m_room.eproc_create_global(room_name(s), false) == c_vimra_success;
    // Set only after everything is in place; every public call returns early while it is false.
    m_live = true;
    return c_vimra_success;
}

vimra_err_t class_shared_pipe::eproc_open(const char* in_name, u_int32_t in_elem_size) {
    return open(in_name, in_elem_size, false);
}

vimra_err_t class_shared_pipe::eproc_open_app(const char* in_name, process_id_t, u_int32_t in_elem_size) {
    return open(in_name, in_elem_size, true);
}

vimra_err_t class_shared_pipe::open(const char* in_name, u_int32_t in_elem_size, bool in_app) {
    const std::string s = std::string(in_name) + str_name;
    m_mutex.proc_want_gate();
    vimra_err_t r = m_mutex.eproc_open_global(s.c_str());
    if (r != c_vimra_success) return r;
    r = m_event.eproc_open_global(s.c_str());
    if (r != c_vimra_success) {
        m_mutex.proc_close();
        return r;
    }
    // The app variant also passes this process's id.
    r = in_app ? m_memory.eproc_open_app(s.c_str(), get_process_id()) : m_memory.eproc_open(s.c_str());
    if (r != c_vimra_success) {
        m_event.proc_close();
        m_mutex.proc_close();
        return r;
    }
    mp_queue = static_cast<class_queue*>(m_memory.get_pointer());
    bool fits = false;
    if (mp_queue && m_memory.get_size() >= class_queue::c_header_size) {
        // The segment is world-writable: trust its header only as far as it fits the mapping.
        class_locker guard(m_mutex);
        const u_int32_t q = mp_queue->qsize;
        const u_int32_t e = mp_queue->elem_size;
        const u_int64_t need = static_cast<u_int64_t>(q) * e + class_queue::c_header_size;
        // A qsize below 1 would make test_full divide by zero. An in_elem_size of 0 accepts the
        // size the creator chose, and the slots the header claims must fit in the mapping: q 4 and
        // e 16 need 84 bytes.
        fits = q >= 1 && e > 0 && (in_elem_size == 0 || e == in_elem_size) && need <= m_memory.get_size();
        if (fits) {
            m_qsize = q;
            m_elem_size = e;
        }
    }
    if (!fits) {
        m_memory.proc_close();
        m_event.proc_close();
        m_mutex.proc_close();
        mp_queue = nullptr;
        return c_vimra_unknown;
    }
    m_has_room = m_want_room && m_room.eproc_open_global(room_name(s)) == c_vimra_success;
    // A creator that made none, or a segment that is not one: the moves go unrecorded.
    if (mp_hook != nullptr) m_transit.eproc_open(s, m_memory);
    m_live = true;
    return c_vimra_success;
}

// Drops only this process's handles; the shared objects stay for other users.
void class_shared_pipe::proc_close() {
    if (!m_live) return;
    m_live = false;
    m_mutex.proc_close();
    m_event.proc_close();
    if (m_has_room) m_room.proc_close();
    m_has_room = false;
    m_transit.proc_close();
    m_memory.proc_close();
    mp_queue = nullptr;
}

void class_shared_pipe::proc_destroy() {
    if (!m_live) return;  // never made live: nothing to wait for
    m_live = false;
    // Wait while another thread or process is inside an operation.
    for (;;) {
        // Each try waits at most one second for the lock. Only a timeout repeats the loop, so any
        // other failure ends the wait and destruction goes on.
        vimra_err_t r = m_mutex.eproc_wait_timeout(1.0);
        if (r == c_vimra_success) {
            m_mutex.proc_release();
            break;
        }
        if (r != c_vimra_timeout) break;
    }
    m_mutex.proc_destroy();
    m_event.proc_destroy();
    if (m_has_room) m_room.proc_destroy();
    m_has_room = false;
    m_transit.proc_destroy();
    m_memory.proc_destroy();
    mp_queue = nullptr;
}

void class_shared_pipe::proc_shutdown() {
    if (!m_live) return;
    class_locker guard(m_mutex);
    // Clears the ring's valid word for every process. Pushes then get c_vimra_shutdown, and
    // canceling the event ends the receivers' waits.
    mp_queue->proc_destroy();
    m_event.proc_cancel();
    if (m_has_room) m_room.proc_cancel();  // the waiting senders find it shut at once
}

vimra_err_t class_shared_pipe::eproc_shutdown_if_empty() {
    if (!m_live) return c_vimra_unknown;
    class_locker guard(m_mutex);
    // Only a sane ring that still holds elements is refused; a ring that fails is_sane is shut
    // down as if it were empty.
    if (mp_queue->is_sane(m_qsize, m_elem_size) && !mp_queue->test_empty()) return c_vimra_busy;
    mp_queue->proc_destroy();
    m_event.proc_cancel();
    if (m_has_room) m_room.proc_cancel();
    return c_vimra_success;
}

vimra_err_t class_shared_pipe::eproc_wait_room(const double& in_timeout) {
    // Without a room event, the wait falls back to the base class's.
    if (!m_has_room) return interface_pipe::eproc_wait_room(in_timeout);
    return m_room.eproc_wait_timeout(in_timeout);
}

void class_shared_pipe::proc_pass_room() {
    if (m_has_room) m_room.proc_set();
}

vimra_err_t class_shared_pipe::eproc_wait_arrival(const double& in_timeout) {
    if (!m_live) return c_vimra_unknown;
    // A canceled or vanished event means the pipe is shut down, so it is reported as
    // c_vimra_shutdown.
    switch (m_event.eproc_wait_timeout(in_timeout)) {
    case c_vimra_success: return c_vimra_success;
    case c_vimra_timeout: return c_vimra_timeout;
    case c_vimra_canceled:
    case c_vimra_not_created: return c_vimra_shutdown;
    default: return c_vimra_unknown;
    }
}

void class_shared_pipe::proc_tell_room() {
    if (m_has_room) m_room.proc_set();
    // The hook is loaded atomically because it can be replaced from another thread, and it is
    // called without the lock.
    if (interface_room_hook* hook = mp_room_hook.load()) hook->on_room();
}

bool class_shared_pipe::test_empty() {
    if (!m_live) return true;
    class_locker guard(m_mutex);
    // A ring that fails is_sane reads as empty here, not full in test_full, and holding 0 in
    // get_size.
    return !mp_queue->is_sane(m_qsize, m_elem_size) || mp_queue->test_empty();
}

bool class_shared_pipe::test_full() {
    if (!m_live) return false;
    class_locker guard(m_mutex);
    return mp_queue->is_sane(m_qsize, m_elem_size) && mp_queue->test_full();
}

bool class_shared_pipe::test_shutdown() {
    if (!m_live) return true;
    class_locker guard(m_mutex);
    return !mp_queue->is_valid();
}

u_int32_t class_shared_pipe::get_size() {
    if (!m_live) return 0;
    class_locker guard(m_mutex);
    return mp_queue->is_sane(m_qsize, m_elem_size) ? mp_queue->get_size() : 0;
}

vimra_err_t class_shared_pipe::push_locked(const byte_t* pin_elem, size_t in_min) {
    if (!mp_queue->is_sane(m_qsize, m_elem_size)) return c_vimra_unknown;
    if (!mp_queue->is_valid()) return c_vimra_shutdown;
    // A limit is tested first, but a full ring is never overwritten whatever the limit.
    if (in_min != 0 && mp_queue->get_size() >= in_min) return c_vimra_busy;
    if (mp_queue->test_full()) return c_vimra_busy;
    interface_pipe_hook::refs_t refs;
    // The tail before the push is recorded, so a later holder can tell whether a dead pusher had
    // moved it.
    const enum_move move = begin_move(pin_elem, true, mp_queue->tail, refs);
    // In a recorded move, on_leaving runs before the ring changes, and on_left runs and the record
    // is cleared only after. In an unrecorded move, on_left_unrecorded runs once, before the push.
    if (move == enum_move::recorded) mp_hook->on_leaving(refs);
    if (move == enum_move::unrecorded) mp_hook->on_left_unrecorded(refs);
    mp_queue->proc_push(pin_elem);
    if (move == enum_move::recorded) {
        mp_hook->on_left(refs);
        m_transit.end();
    }
    return c_vimra_success;
}

class_shared_pipe::enum_move class_shared_pipe::begin_move(const byte_t* pin_elem, bool in_push,
                                                           u_int32_t in_position,
                                                           interface_pipe_hook::refs_t& out_refs) {
    // Returns untold without a hook or when the hook names no refs for the element; unrecorded
    // when there is no record to write or a dead holder's record still waits.
    if (mp_hook == nullptr || !mp_hook->get_refs(pin_elem, out_refs)) return enum_move::untold;
    return m_transit.begin(in_push, in_position, out_refs) ? enum_move::recorded : enum_move::unrecorded;
}

vimra_err_t class_shared_pipe::eproc_push(const byte_t* pin_elem, size_t in_min) {
    if (!m_live) return c_vimra_unknown;
    class_locker guard(m_mutex);
    // proc_settle compares against head and tail, so it runs only on a sane ring; push_locked then
    // refuses a ring that is not sane.
    if (mp_queue->is_sane(m_qsize, m_elem_size)) proc_settle_transit();
    return push_locked(pin_elem, in_min);
}

vimra_err_t class_shared_pipe::eproc_send(const byte_t* in_elem, size_t in_min) {
    vimra_err_t r = eproc_push(in_elem, in_min);
    if (m_live) m_event.proc_set();  // even a refused send wakes one reader
    return r;
}

vimra_err_t class_shared_pipe::eproc_send_n(const byte_t* pin_elems, size_t in_elem_size, size_t in_count,
                                            size_t in_min, size_t* pout_sent) {
    *pout_sent = 0;
    if (!m_live) return c_vimra_unknown;
    if (in_elem_size != m_elem_size) return c_vimra_too_big_size;
    vimra_err_t r = c_vimra_success;
    {
        class_locker guard(m_mutex);
        if (mp_queue->is_sane(m_qsize, m_elem_size)) proc_settle_transit();
        // Stops at the first refusal, and pout_sent counts only what went in: five elements into
        // room for three gives 3 and c_vimra_busy.
        for (; *pout_sent < in_count; ++*pout_sent) {
            r = push_locked(pin_elems + *pout_sent * in_elem_size, in_min);
            if (r != c_vimra_success) break;
        }
    }
    m_event.proc_set();  // one wake for all, as a refused send wakes one reader too
    return r;
}

vimra_err_t class_shared_pipe::receive(byte_t* pout_elems, size_t in_max, size_t* pout_received, bool in_timed,
                                       double in_timeout) {
    *pout_received = 0;
    if (!m_live) return c_vimra_unknown;
    // A transit a dead holder left is looked at under the lock once, even in a ring that looks
    // empty (the dead one's own pipe, drained after its death, may be).
    bool transit_seen = false;
    // Each wait uses the full timeout again, so a reader that wakes and finds the elements already
    // taken can wait longer than in_timeout in all.
    for (;;) {
        // A ring that looks empty is waited for before the lock is taken: head and tail are
        // read without it, and every push sets the event after it, so a push that this reading
        // missed still ends the wait.
        if ((transit_seen || !m_transit.is_set()) && mp_queue->looks_empty(m_qsize, m_elem_size)) {
            switch (in_timed ? m_event.eproc_wait_timeout(in_timeout) : m_event.eproc_wait()) {
            case c_vimra_success:
                break;
            case c_vimra_timeout:
                // An untimed wait that reports a timeout simply loops and waits again.
                if (in_timed) return c_vimra_timeout;
                break;
            case c_vimra_canceled:
            case c_vimra_not_created:  // the event is gone: spinning on it would never end
                return c_vimra_shutdown;
            default:
                return c_vimra_unknown;
            }
        }
        bool room = false;
        {
            class_locker guard(m_mutex);
            if (!mp_queue->is_sane(m_qsize, m_elem_size)) return c_vimra_unknown;
            proc_settle_transit();
            // From here on, a record that is set no longer keeps the loop from waiting on the
            // event.
            transit_seen = true;
            if (!mp_queue->is_valid()) return c_vimra_shutdown;
            const u_int32_t before = mp_queue->get_size();
            // Takes at most in_max elements, whatever is left stays for the next call.
            while (*pout_received < in_max && !mp_queue->test_empty()) {
                take_locked(pout_elems + *pout_received * m_elem_size);
                ++*pout_received;
            }
            room = makes_room(before, mp_queue->get_size());
        }
        if (room) proc_tell_room();
        // Nothing was taken, because another reader was first or the wake came from a refused
        // send, so the loop waits again.
        if (*pout_received != 0) return c_vimra_success;
    }
}

vimra_err_t class_shared_pipe::eproc_receive(byte_t* pout_elem) {
    size_t received = 0;
    return receive(pout_elem, 1, &received, false, 0.0);
}

vimra_err_t class_shared_pipe::eproc_receive_timeout(byte_t* pout_elem, const double& in_timeout) {
    size_t received = 0;
    return receive(pout_elem, 1, &received, true, in_timeout);
}

vimra_err_t class_shared_pipe::eproc_receive_n(byte_t* pout_elems, size_t in_elem_size, size_t in_max,
                                               size_t* pout_received) {
    *pout_received = 0;
    if (!m_live) return c_vimra_unknown;
    // Both a mismatched element size and in_max 0 are reported as c_vimra_too_big_size.
    if (in_elem_size != m_elem_size || in_max == 0) return c_vimra_too_big_size;
    return receive(pout_elems, in_max, pout_received, false, 0.0);
}

vimra_err_t class_shared_pipe::eproc_receive_n_timeout(byte_t* pout_elems, size_t in_elem_size, size_t in_max,
                                                       size_t* pout_received, const double& in_timeout) {
    *pout_received = 0;
    if (!m_live) return c_vimra_unknown;
    if (in_elem_size != m_elem_size || in_max == 0) return c_vimra_too_big_size;
    return receive(pout_elems, in_max, pout_received, true, in_timeout);
}

vimra_err_t class_shared_pipe::eproc_pop(byte_t* pout_elem) {
    if (!m_live) return c_vimra_unknown;
    bool room = false;
    {
        class_locker guard(m_mutex);
        if (!mp_queue->is_sane(m_qsize, m_elem_size)) return c_vimra_unknown;
        proc_settle_transit();
        // Never waits: an empty ring gives the same c_vimra_unknown as a corrupt one.
        if (mp_queue->test_empty()) return c_vimra_unknown;
        const u_int32_t before = mp_queue->get_size();
        take_locked(pout_elem);
        room = makes_room(before, before - 1);
    }
    if (room) proc_tell_room();
    return c_vimra_success;
}

void class_shared_pipe::take_locked(byte_t* pout_elem) {
    // The front is copied out first so the hook can name the refs from the copy; the head before
    // the drop is the position recorded.
    mp_queue->proc_copy_front(pout_elem);
    interface_pipe_hook::refs_t refs;
    const enum_move move = begin_move(pout_elem, false, mp_queue->head, refs);
    if (move == enum_move::recorded) mp_hook->on_arriving(refs);
    mp_queue->proc_drop_front();
    if (move == enum_move::recorded) {
        mp_hook->on_arrived(refs);
        m_transit.end();
    }
    // Unlike a push, an unrecorded take tells the hook after the ring has changed.
    if (move == enum_move::unrecorded) mp_hook->on_arrived_unrecorded(refs);
}

}  // namespace IPC
}  // namespace Pimo
