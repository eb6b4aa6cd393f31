/*
 * Pairs the shared packet memory with an observer of the same name and records the capacity in
 * g_memory_capacity. A failed observer step undoes the memory: create destroys both, open closes
 * the memory. On a user's open the host's waiting count is opened beside the memory and published
 * through gp_host_waiting. Close and destroy take that count down first, then the observer, then
 * the memory.
 */
#include "Kova/General_Common/Memory/class_kova_memory.h"

#include <unistd.h>

#include "Kova/Common/Global/kova_global.h"

namespace Kova {
namespace General_Common {
namespace Memory {

using Pimo::Memory::class_dynamic_shared_ref_memory;
using Pimo::Observer::class_observer;
using Pimo::OS::vimra_err_t;

const char* const class_kova_memory::str_name = "kova_memory_manager";

vimra_err_t class_kova_memory::eproc_create(unsigned int in_size, const char* in_name) {
    vimra_err_t r = class_dynamic_shared_ref_memory::eproc_create(in_name, in_size);
    if (r != Pimo::OS::c_vimra_success) return r;
    r = class_observer::eproc_create(in_name);
    // Both are destroyed, in the reverse of their creation order.
    if (r != Pimo::OS::c_vimra_success) {
        class_observer::proc_destroy();
        class_dynamic_shared_ref_memory::proc_destroy();
    } else {
        Common::Global::g_memory_capacity = get_capacity();
    }
    return r;
}

vimra_err_t class_kova_memory::eproc_open(const char* in_name) {
    vimra_err_t r = class_dynamic_shared_ref_memory::eproc_open(in_name);
    if (r != Pimo::OS::c_vimra_success) return r;
    r = class_observer::eproc_open(in_name);
    if (r != Pimo::OS::c_vimra_success) {
        class_dynamic_shared_ref_memory::proc_close();
        return r;
    }
    Common::Global::g_memory_capacity = get_capacity();
    // Without the count each queue keeps its own bounds only: no reason to fail the open.
    proc_close_waiting();
    mp_waiting.reset(new class_host_waiting(std::string(in_name) + class_host_waiting::c_name_suffix));
    // The count is published only when a place was claimed; otherwise gp_host_waiting stays null
    // and has_waiting_room answers true.
    if (mp_waiting->eproc_open(get_capacity())) Common::Global::gp_host_waiting = mp_waiting.get();
    return r;
}

void class_kova_memory::proc_close_waiting() {
    Common::Global::gp_host_waiting = nullptr;
    mp_waiting.reset();
}

void class_kova_memory::proc_close() {
    proc_close_waiting();
    class_observer::proc_close();
    class_dynamic_shared_ref_memory::proc_close();
}

void class_kova_memory::proc_destroy() {
    proc_close_waiting();
    class_observer::proc_destroy();
    class_dynamic_shared_ref_memory::proc_destroy();
}

void* class_kova_memory::on_destroy() {
    // _exit ends the process without destructors or atexit handlers, so the return is never
    // reached.
    _exit(-1);
    return nullptr;
}

}  // namespace Memory
}  // namespace General_Common
}  // namespace Kova
