#include "Pimo/IPC/class_pipe_transit.h"

#include <cstring>

#include "Pimo/OS/Linux/vimra_time.h"

namespace Pimo {
namespace IPC {

using namespace OS;

const char* const class_pipe_transit::c_suffix = "transit";

namespace {

constexpr u_int32_t c_magic = 0x4B505452;  // "KPTR"

// The record's states: an operation in its two low bits; once judged by the holder after a
// dead one, whether the ring had changed.
constexpr u_int32_t c_transit_none = 0;
constexpr u_int32_t c_transit_push = 1;
constexpr u_int32_t c_transit_take = 2;
constexpr u_int32_t c_transit_kind = 3;
constexpr u_int32_t c_transit_judged = 4;
constexpr u_int32_t c_transit_changed = 8;

u_int32_t own_pid() {
    static const u_int32_t s_pid = static_cast<u_int32_t>(get_process_id());
    return s_pid;
}

}  // namespace

struct class_pipe_transit::struct_area {
    u_int32_t magic;  // written last by the creator
    u_int32_t spare;
    u_int64_t ring_dev;  // the ring's segment it was made for
    u_int64_t ring_ino;
    struct_pipe_transit record;
};

vimra_err_t class_pipe_transit::eproc_create(const std::string& in_ring_name, const class_shared_memory& in_ring) {
    u_int64_t dev = 0, ino = 0;
    if (mp_area != nullptr || !in_ring.get_file_id(&dev, &ino)) return c_vimra_unknown;
    const vimra_err_t r = m_memory.eproc_create(in_ring_name + c_suffix, sizeof(struct_area));
    if (r != c_vimra_success) return r;
    struct_area* area = static_cast<struct_area*>(m_memory.get_pointer());
    std::memset(static_cast<void*>(area), 0, sizeof(struct_area));
    area->ring_dev = dev;
    area->ring_ino = ino;
    __atomic_store_n(&area->magic, c_magic, __ATOMIC_RELEASE);
    mp_area = area;
    return c_vimra_success;
}

vimra_err_t class_pipe_transit::eproc_open(const std::string& in_ring_name, const class_shared_memory& in_ring) {
    u_int64_t dev = 0, ino = 0;
    if (mp_area != nullptr || !in_ring.get_file_id(&dev, &ino)) return c_vimra_unknown;
    const vimra_err_t r = m_memory.eproc_open(in_ring_name + c_suffix);
    if (r != c_vimra_success) return r;
    // Shorter than a record, or another ring's (a name reused by a program that makes none).
    const struct_area* area = static_cast<const struct_area*>(m_memory.get_pointer());
    if (m_memory.get_size() < sizeof(struct_area) || __atomic_load_n(&area->magic, __ATOMIC_ACQUIRE) != c_magic ||
        area->ring_dev != dev || area->ring_ino != ino) {
        m_memory.proc_close();
        return c_vimra_unknown;
    }
    mp_area = static_cast<struct_area*>(m_memory.get_pointer());
    return c_vimra_success;
}

void class_pipe_transit::proc_close() {
    mp_area = nullptr;
    m_memory.proc_close();
}

void class_pipe_transit::proc_destroy() {
    mp_area = nullptr;
    m_memory.proc_destroy();
}

bool class_pipe_transit::is_set() const {
    return mp_area != nullptr && __atomic_load_n(&mp_area->record.state, __ATOMIC_ACQUIRE) != c_transit_none;
}

// A dead process's record is judged by the first holder after it. It is settled by the first
// holder whose hook can, which may be a later one.
void class_pipe_transit::proc_settle(u_int32_t in_head, u_int32_t in_tail, interface_pipe_hook* pin_hook) {
    if (mp_area == nullptr) return;
    struct_pipe_transit& t = mp_area->record;
    u_int32_t state = __atomic_load_n(&t.state, __ATOMIC_ACQUIRE);
    if (state == c_transit_none) return;
    const u_int32_t kind = state & c_transit_kind;
    // Every holder clears its own record before it lets go: this one's writer is gone. The
    // segment is writable by all, so a record that means nothing is only dropped.
    if ((kind != c_transit_push && kind != c_transit_take) || t.pid == 0 || t.pid == own_pid()) {
        __atomic_store_n(&t.state, c_transit_none, __ATOMIC_RELEASE);
        return;
    }
    if ((state & c_transit_judged) == 0) {
        const u_int32_t now = kind == c_transit_push ? in_tail : in_head;
        state |= c_transit_judged | (now != t.position ? c_transit_changed : 0);
        __atomic_store_n(&t.state, state, __ATOMIC_RELEASE);
    }
    const interface_pipe_hook::refs_t refs = {t.refs[0], t.refs[1]};
    if (pin_hook && pin_hook->on_dead_transit(t.pid, refs, kind == c_transit_push, (state & c_transit_changed) != 0))
        __atomic_store_n(&t.state, c_transit_none, __ATOMIC_RELEASE);
}

bool class_pipe_transit::begin(bool in_push, u_int32_t in_position, const interface_pipe_hook::refs_t& in_refs) {
    if (mp_area == nullptr) return false;
    struct_pipe_transit& t = mp_area->record;
    if (__atomic_load_n(&t.state, __ATOMIC_ACQUIRE) != c_transit_none) return false;
    t.pid = own_pid();
    t.position = in_position;
    for (size_t i = 0; i < c_transit_refs; ++i) t.refs[i] = in_refs[i];
    // Written last: a record is whole once it is set.
    __atomic_store_n(&t.state, in_push ? c_transit_push : c_transit_take, __ATOMIC_RELEASE);
    return true;
}

void class_pipe_transit::end() {
    if (mp_area != nullptr) __atomic_store_n(&mp_area->record.state, c_transit_none, __ATOMIC_RELEASE);
}

}  // namespace IPC
}  // namespace Pimo
