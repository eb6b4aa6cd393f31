#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <vector>

#include "Kova/Common/Global/kova_flow_bounds.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/SDK/Interface/interface_sdk_object_manager.h"
#include "Pimo/OS/Linux/class_locker.h"
#include "Pimo/OS/Linux/vimra_time.h"

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Global::c_request_queue_limit;
using Common::Interface::get_header;
using Common::Interface::proc_alloc_error_return;
using Common::Interface::safe_add_ref_token;
using Common::Interface::safe_free_data;
using Common::Interface::safe_free_header;
using Common::Interface::safe_free_token;
using Pimo::OS::class_locker;
using Pimo::OS::vimra_err_t;

std::atomic<kova_sdk_processor*> gp_processor{nullptr};

namespace {

// Packets this thread is delivering right now (nested through dispatch_message in a callback).
thread_local int t_delivering = 0;
// Holds of the lock that this thread took as an application thread (a public call).
thread_local int t_holding = 0;

bool in_proxy_range(object_id_t in_id) { return in_id >= 0x8001 && in_id <= 0xFFFE; }

// A listener's hold of the processor for one packet: the real read lock, and the thread
// counted as delivering, so that the lock rules of listeners apply to its callbacks.
class class_delivery {
public:
    explicit class_delivery(kova_sdk_processor& in_processor) : m_processor(in_processor) {
        m_processor.proc_read_lock_force();
        ++t_delivering;
    }
    ~class_delivery() {
        --t_delivering;
        m_processor.proc_read_unlock_force();
    }
    class_delivery(const class_delivery&) = delete;
    class_delivery& operator=(const class_delivery&) = delete;

private:
    kova_sdk_processor& m_processor;
};

// A callback that dispatches the next packet gives its delivery's read hold up until that packet
// is done: the serial lock always comes before the read lock. Meanwhile a writer may run, as for
// a callback's own write lock. Under a write lock the thread keeps what it holds.
class class_delivery_pause {
public:
    explicit class_delivery_pause(kova_sdk_processor& in_processor)
        : mp_processor(t_delivering > 0 && t_holding == 0 ? &in_processor : nullptr) {
        if (mp_processor) mp_processor->proc_read_unlock_force();
    }
    ~class_delivery_pause() {
        if (mp_processor) mp_processor->proc_read_lock_force();
    }
    class_delivery_pause(const class_delivery_pause&) = delete;
    class_delivery_pause& operator=(const class_delivery_pause&) = delete;

private:
    kova_sdk_processor* mp_processor;
};

}  // namespace

transaction_t trans_listen_type_to_transaction(msg_type_t in_type) {
    switch (in_type) {
    case c_mt_broadcast: return c_transaction_broadcast;
    case c_mt_signal:
    case c_mt_signal_cancel: return c_transaction_signal;
    case c_mt_call:
    case c_mt_call_cancel: return c_transaction_call;
    case c_mt_event_connect:
    case c_mt_event_shutdown:
    case c_mt_event_disconnect:
    case c_mt_event: return c_transaction_event;
    case c_mt_command_connect:
    case c_mt_command_shutdown:
    case c_mt_command_disconnect:
    case c_mt_command_tcp:
    case c_mt_command_udp: return c_transaction_command;
    case c_mt_information_tcp_connect:
    case c_mt_information_tcp_disconnect:
    case c_mt_information_tcp_shutdown:
    case c_mt_information_tcp:
    case c_mt_information_udp_connect:
    case c_mt_information_udp_disconnect:
    case c_mt_information_udp_shutdown:
    case c_mt_information_udp: return c_transaction_information;
    default: return c_transaction_object;
    }
}

kova_sdk_processor::kova_sdk_processor()
    : m_thread_count(0), mp_thread(nullptr), mp_listen_pipe(nullptr), mp_return_pipe(nullptr),
      m_started_returner(false) {}

kova_sdk_processor::~kova_sdk_processor() {
    exit_kova();
    // Every address leaves its queue; a queue that a listener still holds goes with its
    // last hold.
    std::map<class_thread_qbuffer*, int> addresses;
    for (const auto& entry : m_qbuffer_map) ++addresses[entry.second];
    m_qbuffer_map.clear();
    for (const auto& queue : addresses) class_thread_qbuffer::proc_release(queue.first, queue.second, 0);
    m_pending.proc_release_all();
}

// The lock ------------------------------------------------------------------

bool kova_sdk_processor::is_listen_thread() { return t_delivering > 0; }

bool kova_sdk_processor::is_lock_holder() { return t_delivering > 0 || t_holding > 0; }

void kova_sdk_processor::proc_mark_holding(int in_step) {
    if (is_listen_thread()) return;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_holding += in_step;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

bool kova_sdk_processor::is_sdk_thread() const {
    const Pimo::OS::thread_id_t self = pthread_self();
    for (std::size_t i = 0; i < m_thread_count; ++i)
        if (mp_thread[i].is_created() && pthread_equal(mp_thread[i].get_thread_id(), self)) return true;
    return m_started_returner && pthread_equal(m_return_thread.get_thread_id(), self);
}

void kova_sdk_processor::proc_read_lock_force() { m_lock.proc_read_lock(); }
void kova_sdk_processor::proc_read_unlock_force() { m_lock.proc_read_unlock(); }

bool kova_sdk_processor::test_lock_free() {
    if (!m_lock.test_try_write_lock()) return false;
    m_lock.proc_write_unlock();
    return true;
}

// A delivering thread's callback waits for a reply (or a turn) that a packet of this process may
// carry: a listener that waits for the read hold behind a writer could never bring it, and the
// writer waits for this very hold. A callback under a write hold of its own keeps it.
void kova_sdk_processor::proc_wait_begin() {
    if (!is_listen_thread()) proc_read_unlock();
    else if (t_holding == 0) m_lock.proc_park();
}

void kova_sdk_processor::proc_wait_end() {
    if (!is_listen_thread()) proc_read_lock();
    else if (t_holding == 0) m_lock.proc_unpark();
}

// A stop signal finalises on the spot unless its thread is a holder, so the count covers the
// lock from before it is taken to after it is given back: a signal between the two would
// otherwise free the processor under the lock its thread still holds.
void kova_sdk_processor::proc_read_lock() {
    if (is_listen_thread()) return;
    ++t_holding;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    proc_read_lock_force();
}

void kova_sdk_processor::proc_read_unlock() {
    if (is_listen_thread()) return;
    proc_read_unlock_force();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --t_holding;
}

void kova_sdk_processor::proc_write_lock() {
    if (is_listen_thread()) proc_read_unlock_force();
    ++t_holding;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    m_lock.proc_write_lock();
}

void kova_sdk_processor::proc_write_unlock() {
    const bool listener = is_listen_thread();
    if (!listener && m_pending.has_any() && mp_listen_pipe) {
        // Queues that a barrier let go under the lock: listeners drain them at the end of a
        // packet, and this thread is none, so one is woken (a full pipe wakes one anyway). Still
        // under the lock, which keeps finalize from freeing the processor and its pipes; the
        // listener that takes the token drains once the lock is given up.
        const struct_token wake;
        mp_listen_pipe->eproc_send(reinterpret_cast<const Pimo::byte_t*>(&wake), 0);
    }
    m_lock.proc_write_unlock();
    std::atomic_signal_fence(std::memory_order_seq_cst);
    --t_holding;
    if (listener) proc_read_lock_force();
}

// Listener --------------------------------------------------------------------

vimra_err_t kova_sdk_processor::listener() { return listener_step(false, 0.0); }

vimra_err_t kova_sdk_processor::listener(double in_seconds) { return listener_step(true, in_seconds); }

vimra_err_t kova_sdk_processor::listener_step(bool in_timed, double in_seconds) {
    Common::Interface::interface_kova_pipe* pipe = mp_listen_pipe;
    if (pipe == nullptr) return Pimo::OS::c_vimra_shutdown;
    class_delivery_pause pause(*this);
    serial_holder_t serial(m_serial_lock);
    struct_token token;
    Pimo::byte_t* elem = reinterpret_cast<Pimo::byte_t*>(&token);
    const vimra_err_t r = in_timed ? pipe->eproc_receive_timeout(elem, in_seconds) : pipe->eproc_receive(elem);
    if (r != Pimo::OS::c_vimra_success) return r;
    if (token.has_header()) return listener_processor(token, std::move(serial));
    // A delay order: every listener of the process stands still.
    if (token.data_mm != 0) Pimo::OS::sleep(token.data_mm);
    // Or a wake for queues that a barrier let go (proc_write_unlock).
    if (m_pending.has_any()) {
        serial.unlock();
        class_delivery delivery(*this);
        proc_finish_packet();
    }
    return Pimo::OS::c_vimra_success;
}

class_thread_qbuffer* kova_sdk_processor::qbuffering(const struct_message_address& in_addr,
                                                     const struct_token& in_token, const struct_packet* pin_packet,
                                                     object_t* pin_object, enum_queueing* pout_result,
                                                     const struct_admission& in_admission, bool in_take_own) {
    *pout_result = enum_queueing::no_queue;
    auto it = m_qbuffer_map.find(in_addr);
    if (it == m_qbuffer_map.end()) return nullptr;
    class_thread_qbuffer* queue = it->second;
    class_locker lock(queue->m_lock);
    // A queue whose drainer waits (a stub in a long callback, memory that does not come)
    // holds no more requests than a listen pipe would: the rest are refused, not kept.
    if (pin_packet->is_request() && queue->size() >= c_request_queue_limit) {
        *pout_result = enum_queueing::refused;
        return nullptr;
    }
    std::uint32_t charge = in_admission.charge;
    if (m_admission.proc_offer(*queue, *pin_packet, pin_object, in_admission, &charge) == class_queue_admission::enum_offer::drop) {
        *pout_result = enum_queueing::dropped;
        return nullptr;
    }
    if (!in_take_own) {
        struct_token held = in_token;
        safe_add_ref_token(held, __FILE__, __LINE__);
    }
    m_admission.get_charges().add(in_admission.charge);
    queue->push_back(struct_qtoken{pin_object, in_token, nullptr, charge, std::chrono::steady_clock::now()});
    ++queue->m_hold;  // released by this thread's drain
    *pout_result = enum_queueing::queued;
    return queue;
}

void kova_sdk_processor::proc_answer_back(struct_token& in_token, kova_err_t in_error, const domain_t* pin_domain) {
    safe_free_data(in_token, __FILE__, __LINE__);
    struct_token answer;
    proc_alloc_error_return(*get_header(in_token), in_error, answer, __FILE__, __LINE__);
    if (answer.has_header()) send_answer(pin_domain ? *pin_domain : get_header(answer)->dst_port, answer);
    safe_free_header(in_token, __FILE__, __LINE__);
}

void kova_sdk_processor::proc_deliver(object_t* pin_object, struct_token& in_token) {
    pin_object->listener_processor(in_token);
}

bool kova_sdk_processor::has_destroys() {
    class_locker lock(m_destroy_vect_mutex);
    return !m_destroy_vect.empty();
}

void kova_sdk_processor::proc_run_destroys() {
    // An entry leaves the list only under the write lock, where it is carried out: a
    // re-create or the end of the object, which waited for that lock too, takes its
    // entry off first (del_destroy) and then never meets it again.
    while (has_destroys()) {
        Pimo::OS::class_write_locker lock(this);
        object_t* object = nullptr;
        {
            class_locker lock(m_destroy_vect_mutex);
            if (!m_destroy_vect.empty()) {
                object = m_destroy_vect.front();
                m_destroy_vect.pop_front();
            }
        }
        // A busy center pipe: back in front, so that it is tried again at once.
        if (object && object->destroy_force() != c_kova_success) {
            class_locker lock(m_destroy_vect_mutex);
            m_destroy_vect.push_front(object);
        }
    }
}

void kova_sdk_processor::proc_finish_packet() {
    for (;;) {
        proc_run_destroys();
        const std::vector<class_thread_qbuffer*> queues = m_pending.proc_take();
        if (queues.empty()) return;
        for (class_thread_qbuffer* queue : queues) proc_drain(queue);
    }
}

void kova_sdk_processor::add_destroy(object_t* pin_object) {
    class_locker lock(m_destroy_vect_mutex);
    m_destroy_vect.push_back(pin_object);
}

void kova_sdk_processor::del_destroy(object_t* pin_object) {
    class_locker lock(m_destroy_vect_mutex);
    m_destroy_vect.remove(pin_object);
}

// This thread's fan-out lists at its present depth, emptied of the last packet's targets.
class kova_sdk_processor::class_fan_lists_hold {
public:
    class_fan_lists_hold() {
        if (s_lists.size() <= s_depth) s_lists.emplace_back(new struct_fan_lists);
        mp_lists = s_lists[s_depth++].get();
        mp_lists->targets.takers.clear();
        mp_lists->targets.queues.clear();
        mp_lists->targets.direct.clear();
        mp_lists->targets.refused = mp_lists->targets.dropped = false;
    }
    ~class_fan_lists_hold() { --s_depth; }
    class_fan_lists_hold(const class_fan_lists_hold&) = delete;
    class_fan_lists_hold& operator=(const class_fan_lists_hold&) = delete;
    struct_fan_lists* operator->() const { return mp_lists; }

private:
    static thread_local std::vector<std::unique_ptr<struct_fan_lists>> s_lists;  // by depth
    static thread_local std::size_t s_depth;
    struct_fan_lists* mp_lists;
};

thread_local std::vector<std::unique_ptr<kova_sdk_processor::struct_fan_lists>>
    kova_sdk_processor::class_fan_lists_hold::s_lists;
thread_local std::size_t kova_sdk_processor::class_fan_lists_hold::s_depth = 0;

// One packet: admitted (its charge), resolved (its time and its address), fanned out to its
// targets' queues (or answered) under the serial lock, then delivered.
vimra_err_t kova_sdk_processor::listener_processor(struct_token& in_token, serial_holder_t in_serial) {
    struct_packet* packet = get_header(in_token);
    // A one-way packet is charged once, whichever queues it waits in; this thread's own hold of
    // the charge goes once it is queued everywhere, before any drain. The charge comes before the read lock: the room
    // it may wait for comes back only as a drainer ends a callback, and a callback that creates
    // or destroys an object takes the write lock, which would wait for this read lock.
    const struct_admission admission = m_admission.proc_admit(*packet);
    class_delivery delivery(*this);
    Interface::interface_sdk_object_manager* objects = Interface::gp_object_manager.load();
    struct_message_address addr;
    if (packet->update_packet_time_and_return_timeout() || objects == nullptr || !resolve_address(*packet, &addr)) {
        m_admission.proc_release(admission.charge);
        safe_free_token(in_token, __FILE__, __LINE__);
        return Pimo::OS::c_vimra_success;
    }
    std::uint32_t own_charge = admission.charge;
    if (packet->dst_is_broadcast_object())
        proc_fan_out(in_token, *packet, addr, *objects, admission, own_charge, std::move(in_serial));
    else
        proc_route_one(in_token, *packet, addr, *objects, admission, own_charge, std::move(in_serial));
    proc_give_up_charge(own_charge);
    proc_finish_packet();
    if (in_token.has_header()) safe_free_token(in_token, __FILE__, __LINE__);  // not handed to an entry
    return Pimo::OS::c_vimra_success;
}

void kova_sdk_processor::proc_give_up_charge(std::uint32_t& io_charge) {
    m_admission.proc_release(io_charge);
    io_charge = class_queue_charges::c_none;
}

bool kova_sdk_processor::resolve_address(const struct_packet& in_packet, struct_message_address* pout_addr) {
    const struct_header& h = in_packet.header;
    if (h.type == c_mt_qos) pout_addr->domain = in_packet.dst_port;
    else if (in_proxy_range(h.did) && in_proxy_range(h.sid)) pout_addr->domain = h.sport;
    else if (h.is_from_proxy_to_stub()) pout_addr->domain = in_packet.dst_port;
    else if (h.is_from_stub_to_proxy()) pout_addr->domain = h.sport;
    else if (h.did == c_broadcast_stub_id) pout_addr->domain = in_packet.dst_port;
    else if (h.did == c_broadcast_proxy_id) pout_addr->domain = h.sport;
    else return false;
    pout_addr->code = h.code;
    pout_addr->transaction = trans_listen_type_to_transaction(h.type);
    return true;
}

void kova_sdk_processor::proc_fan_out(struct_token& io_token, const struct_packet& in_packet,
                                      struct_message_address& io_addr, Interface::interface_sdk_object_manager& in_objects,
                                      const struct_admission& in_admission, std::uint32_t& io_own_charge,
                                      serial_holder_t in_serial) {
    class_fan_lists_hold lists;
    in_objects.get_domain(io_addr.domain, lists->entries);
    struct_fan_out& targets = lists->targets;
    proc_queue_all(io_token, in_packet, io_addr, lists->entries, in_admission, targets);
    // From here on the packet may be another thread's (a queued entry took the token).
    if (targets.dropped) m_admission.proc_count_drop(io_token);
    if (targets.refused && targets.queues.empty() && targets.direct.empty())
        proc_answer_back(io_token, c_kova_err_busy_node, &io_addr.domain);
    in_serial.unlock();
    proc_give_up_charge(io_own_charge);
    // A callback may destroy and delete the objects after it (giving up the read lock for the
    // write): only one still registered gets the packet.
    for (const auto& target : targets.direct)
        if (in_objects.get_object(io_addr.domain, target.first) == target.second) proc_deliver(target.second, io_token);
    for (class_thread_qbuffer* q : targets.queues) proc_drain(q);
}

void kova_sdk_processor::proc_queue_all(struct_token& io_token, const struct_packet& in_packet,
                                        struct_message_address& io_addr, const Interface::object_map_t& in_entries,
                                        const struct_admission& in_admission, struct_fan_out& out_targets) {
    const bool end = is_end_of_peers(in_packet.header);
    // With no target delivered at once, the last entry takes this thread's own reference: once it
    // is queued the token may be delivered and freed at any moment (its blocks reused by other
    // packets), so nothing here reads it after that. An end queued behind barriers keeps it (its
    // entries hold their own).
    std::vector<std::pair<object_id_t, object_t*>>& takers = out_targets.takers;
    bool all_queued = !end;
    for (const auto& entry : in_entries) {
        io_addr.object = entry.first;
        object_t* object = entry.second->get_object();
        if (!object->is_taker_of(in_packet)) continue;
        takers.emplace_back(entry.first, object);
        all_queued = all_queued && has_queue(io_addr);
    }
    bool taken = false;
    for (std::size_t i = 0; i < takers.size(); ++i) {
        io_addr.object = takers[i].first;
        object_t* const object = takers[i].second;
        if (end && proc_queue_end(io_addr, io_token, object, out_targets.queues)) continue;
        enum_queueing result = enum_queueing::no_queue;
        const bool take = all_queued && i + 1 == takers.size();
        if (class_thread_qbuffer* q = qbuffering(io_addr, io_token, &in_packet, object, &result, in_admission, take)) {
            out_targets.queues.push_back(q);
            taken = take;
        } else if (result == enum_queueing::refused) {
            out_targets.refused = true;
        } else if (result == enum_queueing::dropped) {
            out_targets.dropped = true;
        } else {
            out_targets.direct.push_back(takers[i]);
        }
    }
    if (taken) io_token.reset();
}

void kova_sdk_processor::proc_route_one(struct_token& io_token, const struct_packet& in_packet,
                                        struct_message_address& io_addr,
                                        Interface::interface_sdk_object_manager& in_objects,
                                        const struct_admission& in_admission, std::uint32_t& io_own_charge,
                                        serial_holder_t in_serial) {
    object_t* object = in_objects.get_object(io_addr.domain, in_packet.header.did);
    if (object == nullptr) {
        proc_answer_back(io_token, c_kova_err_object_is_not_exist, &io_addr.domain);
        return;
    }
    io_addr.object = in_packet.header.did;
    std::vector<class_thread_qbuffer*> ends;
    if (is_end_of_peers(in_packet.header) && proc_queue_end(io_addr, io_token, object, ends)) {
        in_serial.unlock();
        proc_give_up_charge(io_own_charge);
        for (class_thread_qbuffer* q : ends) proc_drain(q);
        return;
    }
    enum_queueing result = enum_queueing::no_queue;
    class_thread_qbuffer* q = qbuffering(io_addr, io_token, &in_packet, object, &result, in_admission, true);
    if (q) io_token.reset();  // the entry's now: it may be delivered and freed at any moment
    if (result == enum_queueing::refused) proc_answer_back(io_token, c_kova_err_busy_node, &io_addr.domain);
    if (result == enum_queueing::dropped) m_admission.proc_count_drop(io_token);
    in_serial.unlock();
    proc_give_up_charge(io_own_charge);
    if (q) proc_drain(q);
    else if (result == enum_queueing::no_queue) proc_deliver(object, io_token);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
