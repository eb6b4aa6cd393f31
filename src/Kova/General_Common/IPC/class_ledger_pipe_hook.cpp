/*
 * Connects the packet pipes to this process's handle ledger (gp_ledger). get_refs reads the two
 * memory references, header then data, out of a pipe element: a bare token, or the token inside a
 * trace record when m_records is set. Each transit callback then applies the matching ledger step
 * to both references. There are two shared instances, one per element layout. Without a ledger
 * every callback does nothing, and get_refs and on_dead_transit also answer false when the ledger
 * is not live.
 */
#include "Kova/General_Common/IPC/class_ledger_pipe_hook.h"

#include <cstddef>
#include <cstring>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/struct_debug_token.h"
#include "Pimo/Memory/class_handle_ledger.h"

namespace Kova {
namespace General_Common {
namespace IPC {

namespace {

// The token an element carries: the element itself, or a trace record's.
struct_token token_of(const Pimo::byte_t* in_elem, bool in_records) {
    struct_token token;
    // The bytes are copied, so the element needs no alignment for struct_token. With in_records
    // the token starts at its offset inside struct_debug_token; otherwise it starts at the
    // element's first byte.
    std::memcpy(&token, in_elem + (in_records ? offsetof(struct_debug_token, token) : 0), sizeof(token));
    return token;
}

}  // namespace

class_ledger_pipe_hook* class_ledger_pipe_hook::for_tokens() {
    // A function-local static is built once, on the first call, and every pipe of tokens shares
    // it; its only state is m_records.
    static class_ledger_pipe_hook s_hook(false);
    return &s_hook;
}

class_ledger_pipe_hook* class_ledger_pipe_hook::for_trace_records() {
    static class_ledger_pipe_hook s_hook(true);
    return &s_hook;
}

bool class_ledger_pipe_hook::get_refs(const Pimo::byte_t* in_elem, refs_t& out_refs) {
    Pimo::Memory::class_handle_ledger* ledger = Common::Global::gp_ledger;
    if (ledger == nullptr || !ledger->is_live()) return false;
    const struct_token token = token_of(in_elem, m_records);
    // The order, header then data, is the one on_dead_transit copies and for_each_ref walks.
    out_refs[0] = token.header_mm;
    out_refs[1] = token.data_mm;
    return true;
}

void class_ledger_pipe_hook::on_leaving(const refs_t& in_refs) {
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_leaving);
}

void class_ledger_pipe_hook::on_left(const refs_t& in_refs) {
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_left);
}

void class_ledger_pipe_hook::on_arriving(const refs_t& in_refs) {
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_arriving);
}

void class_ledger_pipe_hook::on_arrived(const refs_t& in_refs) {
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_arrived);
}

void class_ledger_pipe_hook::on_left_unrecorded(const refs_t& in_refs) {
    // A pipe without a transit record has no in-transit step: a token leaving is released at once,
    // and one arriving is taken.
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_released);
}

void class_ledger_pipe_hook::on_arrived_unrecorded(const refs_t& in_refs) {
    for_each_ref(in_refs, &Pimo::Memory::class_handle_ledger::on_taken);
}

bool class_ledger_pipe_hook::on_dead_transit(Pimo::u_int32_t in_pid, const refs_t& in_refs, bool in_push,
                                             bool in_changed) {
    Pimo::Memory::class_handle_ledger* ledger = Common::Global::gp_ledger;
    if (ledger == nullptr || !ledger->is_live()) return false;
    // Only the two entries get_refs filled are copied into a plain array, which the ledger takes
    // with its count.
    const Pimo::Memory::mm_t refs[Pimo::IPC::c_transit_refs] = {in_refs[0], in_refs[1]};
    ledger->proc_settle_dead_transit(in_pid, refs, Pimo::IPC::c_transit_refs, in_push, in_changed);
    return true;
}

void class_ledger_pipe_hook::for_each_ref(const refs_t& in_refs,
                                          void (Pimo::Memory::class_handle_ledger::*pin_step)(Pimo::Memory::mm_t)) {
    Pimo::Memory::class_handle_ledger* ledger = Common::Global::gp_ledger;
    // Only a missing ledger is checked here, not is_live.
    if (ledger == nullptr) return;
    for (Pimo::Memory::mm_t mm : in_refs) (ledger->*pin_step)(mm);
}

}  // namespace IPC
}  // namespace General_Common
}  // namespace Kova
