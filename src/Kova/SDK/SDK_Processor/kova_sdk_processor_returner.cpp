/*
 * Gets each reply from the return pipe and fills the pending record with its key under
 * m_return_map_mutex, then sets the record's event so that the waiting request returns. A control
 * packet that ends a peer wakes every request to that peer at once, and finalising wakes all of
 * them. A record is ended at most once: any later reply to it is freed.
 */
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Pimo/OS/Linux/class_locker.h"

// Pending replies and the returner: replies from the return pipe matched to the requests that
// wait for them, the ends that wake requests without a reply, and the answer to a reply that
// nobody waits for any more.

namespace Kova {
namespace SDK {
namespace SDK_Processor {

using Common::Interface::get_header;
using Common::Interface::safe_add_ref_token;
using Common::Interface::safe_free_token;
using Pimo::OS::class_locker;
using Pimo::OS::vimra_err_t;

// Maps a reply type to the request type it answers, so a reply and an error reply share one key
// (c_mt_call_error_return gives c_mt_call); any other type gives 0.
msg_type_t get_return_type(msg_type_t in_type) {
    switch (in_type) {
    case c_mt_ctrl_ret: return c_mt_ctrl;
    case c_mt_signal_return:
    case c_mt_signal_error_return: return c_mt_signal;
    case c_mt_call_return:
    case c_mt_call_error_return: return c_mt_call;
    case c_mt_event_confirm:
    case c_mt_event_reject: return c_mt_event_connect;
    case c_mt_command_confirm:
    case c_mt_command_reject: return c_mt_command_connect;
    case c_mt_information_tcp_confirm:
    case c_mt_information_tcp_reject: return c_mt_information_tcp_connect;
    case c_mt_information_udp_confirm:
    case c_mt_information_udp_reject: return c_mt_information_udp_connect;
    default: return 0;
    }
}

// Records that already have their end are skipped, so a reply token already stored is never
// overwritten; an ended record's token stays empty.
template <typename match_t>
void kova_sdk_processor::proc_end_requests_where(match_t in_match) {
    class_locker lock(m_return_map_mutex);
    for (auto& entry : m_return_map) {
        struct_return_record* record = entry.second;
        if (record->returned || !in_match(entry.first)) continue;
        record->returned = true;  // without a token
        record->event.proc_set();
    }
}

// emplace keeps an existing entry: a second record with an equal key is not added.
void kova_sdk_processor::add_return(const struct_return_key& in_key, struct_return_record* pin_record) {
    class_locker lock(m_return_map_mutex);
    m_return_map.emplace(in_key, pin_record);
}

// The record check keeps a request that ends late from erasing another request's entry that took
// the same key.
void kova_sdk_processor::del_return(const struct_return_key& in_key, struct_return_record* pin_record) {
    class_locker lock(m_return_map_mutex);
    auto it = m_return_map.find(in_key);
    if (it != m_return_map.end() && (pin_record == nullptr || it->second == pin_record)) m_return_map.erase(it);
}

bool kova_sdk_processor::is_returned(const struct_return_record& in_record) {
    class_locker lock(m_return_map_mutex);
    return in_record.returned;
}

void kova_sdk_processor::proc_end_requests(domain_t in_domain, object_id_t in_req_id) {
    proc_end_requests_where(
        [&](const struct_return_key& in_key) { return in_key.domain == in_domain && in_key.req_id == in_req_id; });
}

// Shutting the pipes first ends the receives, so no reply can arrive after the wake below has
// ended every request.
void kova_sdk_processor::proc_begin_exit() {
    if (mp_listen_pipe) mp_listen_pipe->proc_shutdown();
    if (mp_return_pipe) mp_return_pipe->proc_shutdown();
    proc_end_requests_where([](const struct_return_key&) { return true; });
}

// One receive per call; the returner thread calls it repeatedly.
vimra_err_t kova_sdk_processor::returner() {
    Common::Interface::interface_kova_pipe* pipe = mp_return_pipe;
    if (pipe == nullptr) return Pimo::OS::c_vimra_shutdown;
    struct_token token;
    const vimra_err_t r = pipe->eproc_receive(reinterpret_cast<Pimo::byte_t*>(&token));
    if (r != Pimo::OS::c_vimra_success) return r;
    if (token.has_header()) return return_processor(token);
    // A token without a header carries no reply, only a pause in data_mm before the next receive.
    if (token.data_mm != 0) Pimo::OS::sleep(token.data_mm);
    return Pimo::OS::c_vimra_success;
}

// The caller holds m_return_map_mutex. Each woken record takes a reference of its own to the one
// token, and the caller frees its own afterwards.
void kova_sdk_processor::proc_wake(ip_t in_ip, domain_t in_domain, bool in_by_object, object_id_t in_obj_id,
                                   struct_token& in_token) {
    for (auto& entry : m_return_map) {
        const struct_return_key& key = entry.first;
        struct_return_record* record = entry.second;
        if (key.ip != in_ip || key.domain != in_domain || record->returned) continue;
        if (in_by_object && key.obj_id != in_obj_id) continue;
        safe_add_ref_token(in_token, __FILE__, __LINE__);
        record->token = in_token;
        record->returned = true;
        record->event.proc_set();
    }
}

vimra_err_t kova_sdk_processor::return_processor(struct_token& in_token) {
    class_locker lock(m_return_map_mutex);
    struct_packet* packet = get_header(in_token);
    const struct_header& h = packet->header;
    if (h.type == c_mt_ctrl) {
        // An object destroyed at a stub ends only the requests to that object (sid); a lost server
        // link ends every request to the domain at that address.
        if (h.code == c_mccr_object_destroy && h.is_from_stub())
            proc_wake(packet->src_ip, h.sport, true, h.sid, in_token);
        else if (h.code == c_mccr_tcp_disconnected_from_server)
            proc_wake(packet->src_ip, h.sport, false, 0, in_token);
        safe_free_token(in_token, __FILE__, __LINE__);
        return Pimo::OS::c_vimra_success;
    }
    // Built from the reply's fields, with its type turned back to the request's, so it equals the
    // key the request stored with add_return.
    const struct_return_key key(packet->src_ip, h.sport, h.sid, get_return_type(h.type), h.code, h.num, h.did);
    auto it = m_return_map.find(key);
    if (it != m_return_map.end()) {
        struct_return_record* record = it->second;
        // A reply that comes after the record was ended, or a second one, is freed.
        if (record->returned) {
            safe_free_token(in_token, __FILE__, __LINE__);
        } else {
            // The token passes to the record; reset keeps the caller from freeing it.
            record->token = in_token;
            in_token.reset();
            record->returned = true;
            record->event.proc_set();
        }
        return Pimo::OS::c_vimra_success;
    }
    // Nobody waits: tell the stub, so that it drops what it has just answered.
    proc_answer_late(in_token);
    return Pimo::OS::c_vimra_success;
}

void kova_sdk_processor::proc_answer_late(struct_token& in_token) {
    proc_answer_back(in_token, c_kova_err_remote_timeout, nullptr);
}

}  // namespace SDK_Processor
}  // namespace SDK
}  // namespace Kova
