/*
 * Connects one command code of an object to the application's kova_object_command. The handler
 * registers under its code when constructed and unregisters when destroyed. A connect request goes
 * through proc_connect to on_connect. A sync request is accepted per client only when its number
 * is new; it is then pushed into that client's history and, if use_on_sync is set, passed to
 * on_sync. Clients, histories and the newest command can also be queried.
 */
#include "Kova/SDK/Stub/Command/_kova_object_command.h"

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/SDK/History/struct_letter_case.h"
#include "Kova/SDK/Stub/class_stub_request.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Kova {

using Pimo::OS::class_locker;
using SDK::Stub::client_at;

_kova_object_command::_kova_object_command(_kova_object* pin_op, kova_object_command* pin_mp, msg_code_t in_code,
                                           interface_kind_t in_kind)
    : template_client_table(pin_op, in_code, in_kind), history_size(1), use_on_sync(true), mp(pin_mp) {
    _op->add_command(code, this);
}

_kova_object_command::~_kova_object_command() { _op->del_command(code, this); }

void _kova_object_command::adapter_connect(struct_token const& in_token) {
    // A client connected already keeps its record and history.
    proc_connect(in_token, [&](client_addr_t const& in_client, double in_live, double in_limit) {
        return mp->on_connect(in_client, in_live, in_limit);
    });
}

void _kova_object_command::adapter_sync(struct_token const& in_token) {
    const client_addr_t client = SDK::Stub::get_client(*in_token.get_header_packet());
    // Held by reference: the history shares the blocks the command came in.
    bool taken = false;
    proc_with(client, [&](struct_cmd_obj_map_data& in_record) {
        // The client's last_num decides from the header number whether the command is new. A
        // refused command is neither stored nor delivered.
        taken = in_record.last_num.proc_take(in_token.get_header_packet()->header.num);
        // The history size is read at each push, so a change applies from the next command on.
        if (taken) in_record.history.push(in_token, history_size.load());
    });
    // The listener holds the token for the callback: nothing of the table is needed.
    if (taken && use_on_sync.load()) sync(in_token);
}

void _kova_object_command::sync(struct_token const& in_token) {
    const SDK::Stub::class_stub_request command(in_token);
    const struct_packet* p = command.get_packet();
    // A proxy that posts sends no time limit; one on a timer its period.
    const sender_sync_model_t model =
        p->header.limit.is_infinite() ? c_sender_sync_model_on_post : c_sender_sync_model_on_timer;
    mp->on_sync(command.get_client(), model, p->packet_live_time, p->header.limit.get_time(), command.get_data(),
                command.get_size());
    command.proc_check_data();
}

kova_size_t _kova_object_command::get_client_list(client_addr_t* pio_client_addr, kova_size_t in_size) {
    // An object that is not created, or a null buffer, gives 0.
    if (!_op->is_created() || pio_client_addr == nullptr) return 0;
    class_locker lock(node_map_mutex);
    kova_size_t written = 0;
    for (const auto& node : node_map)
        for (const auto& entry : node.second) {
            // The list stops at in_size; with in_size 0 it returns 0 at once.
            if (written == in_size) return written;
            pio_client_addr[written++] = client_at(node.first, entry.first);
        }
    return written;
}

letter_case_t _kova_object_command::see_history(client_addr_t const& in_client_addr, kova_size_t in_size) {
    if (!_op->is_created()) return nullptr;
    letter_case_t seen = nullptr;
    proc_with(in_client_addr, [&](struct_cmd_obj_map_data& in_record) { seen = in_record.history.see(in_size); });
    // An unknown client gets a new empty letter case, so null is returned only when the object is
    // not created.
    return seen ? seen : new struct_letter_case;
}

kova_err_t _kova_object_command::read(client_addr_t const& in_client_addr, void* pin_data, pksize_t* pin_size) {
    if (!_op->is_created()) return c_kova_err_is_not_created;
    // Null data is allowed only when *pin_size is 0.
    if (pin_size == nullptr || (pin_data == nullptr && *pin_size != 0)) return c_kova_err_boundout_buffer;
    // Only the one newest history entry is looked at.
    return SDK::History::proc_read_newest(see_history(in_client_addr, 1), pin_data, pin_size);
}

}  // namespace Kova
