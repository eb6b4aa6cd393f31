/*
 * Handles one event subscription of a proxy. The handler registers with its proxy under its code
 * on construction. async_connect sends the request, and async_connect_return collects the answer.
 * Once the confirm sets connect_state, the handler forwards the bound stub's events to mp.
 * Shutdown and the disconnect adapter clear that flag with exchange, so whichever thread clears it
 * first is the one that acts on the end.
 */
#include "Kova/SDK/Proxy/Event/_kova_proxy_object_event.h"

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Interface/kova_memory_interface.h"
#include "Kova/Common/Open/Kova/kova_const.h"
#include "Kova/Common/Open/Kova/kova_err.h"
#include "Kova/SDK/Interface/_kova_object.h"
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"
#include "Pimo/OS/Linux/class_locker.h"

namespace Kova {

using SDK::SDK_Processor::gp_processor;

_kova_proxy_object_event::_kova_proxy_object_event(_kova_proxy_object* pin_pp, msg_code_t in_code,
                                                   interface_kind_t in_kind, kova_proxy_object_event* pin_mp)
    : _kova_proxy_event_method(pin_pp, in_code, in_kind), connect_state(false), mp(pin_mp) {
    // Paired with del_event in the destructor under the same code, so the proxy never keeps a
    // pointer to a destroyed handler.
    _pp->add_event(code, this);
}

_kova_proxy_object_event::~_kova_proxy_object_event() { _pp->del_event(code, this); }

kova_err_t _kova_proxy_object_event::proc_refuse_request() const {
    // While subscribed, a further connect is refused with already_connected instead of being sent.
    return connect_state.load() ? c_kova_err_already_connected : c_kova_err_none;
}

return_object_t _kova_proxy_object_event::async_connect(double in_limit_time) {
    return proc_request(c_mt_event_connect, nullptr, 0, in_limit_time);
}

kova_err_t _kova_proxy_object_event::async_connect_return(return_object_t const& in_return_object,
                                                          double* pout_time) {
    // Collects the answer to the request that async_connect sent, taking c_mt_event_confirm as
    // acceptance.
    return proc_connect_return(in_return_object, pout_time, c_mt_event_confirm);
}

void _kova_proxy_object_event::proc_take_confirm(struct_packet const&) { connect_state = true; }

void _kova_proxy_object_event::shutdown(bool in_send) {
    // When a send is asked for but the object is no longer created, connect_state is left set and
    // nothing is sent.
    if (!connect_state.load() || (in_send && !_pp->_op->is_created())) return;
    // Only the thread that ends the subscription tells the stub.
    if (!connect_state.exchange(false) || !in_send) return;
    proc_send_notice(c_mt_event_shutdown, _pp->_op->get_msg_num(), c_kova_err_none);
}

void _kova_proxy_object_event::adapter_disconnect(struct_token const&) {
    // on_disconnected runs only if this exchange is the one that ended the subscription; a
    // shutdown that won it first suppresses the callback.
    if (connect_state.exchange(false)) mp->on_disconnected();
}

void _kova_proxy_object_event::adapter_event(struct_token const& in_token) {
    // Events that arrive after the subscription ended are not handed on.
    if (!connect_state.load()) return;
    // Every subscribed proxy of the process shares the header block, and others may
    // read it at this moment: the times are brought up to date on a copy.
    struct_packet times = *in_token.get_header_packet();
    times.update_packet_time_and_return_timeout();
    const pksize_t size = Common::Interface::get_payload_size(in_token);
    mp->on_event(in_token.get_data(), size, times.packet_live_time);
    // Only a token that carries data has its memory passed to traverse_check_owed, after the
    // callback has returned.
    if (in_token.has_data()) Common::Interface::traverse_check_owed(in_token.data_mm);
}

}  // namespace Kova
