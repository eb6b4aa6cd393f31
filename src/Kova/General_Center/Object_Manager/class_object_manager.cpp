/*
 * Keeps one domain's registry of local processes and their objects: each process id maps to a
 * listen pipe, a return pipe built over that listen pipe, and a reference count, and each object
 * id maps to its process id. open_object_pipe opens both pipes on a process's first object and
 * counts later ones; close_object drops the object and lowers the count, while the pipes go only
 * through close_process or proc_close_all. The constructor publishes itself in gp_object_manager,
 * which the destructor clears only if it still points here. The relay control's idle check tests
 * get_process_count for zero.
 */
#include "Kova/General_Center/Object_Manager/class_object_manager.h"

#include "Kova/Center/Global/center_global.h"
#include "Kova/Common/Interface/kova_memory_interface.h"

namespace Kova {
namespace General_Center {
namespace Object_Manager {

using Kova::Center::Global::gp_object_manager;
using Pimo::IPC::interface_pipe;

class_object_manager::class_object_manager(domain_t in_domain) : m_domain(in_domain) { gp_object_manager = this; }

class_object_manager::~class_object_manager() {
    proc_close_all();
    if (gp_object_manager == this) gp_object_manager = nullptr;
}

// Return pipes are cleared before the listen pipes they were built on, the same order
// close_process keeps; object ids and counts stay.
void class_object_manager::proc_close_all() {
    m_process_return_map.clear();
    m_process_listen_map.clear();
}

void class_object_manager::clean_pipe(interface_pipe* pin_pipe) {
    struct_token token;
    while (pin_pipe->eproc_pop(reinterpret_cast<Pimo::byte_t*>(&token)) == Pimo::OS::c_vimra_success)
        Kova::Common::Interface::safe_free_token(token, __FILE__, __LINE__);
}

// Example: a second object of pid 42 only raises the count to 2; close_object of one lowers it to
// 1.
bool class_object_manager::open_object_pipe(object_id_t in_id, int in_pid) {
    if (m_process_listen_map.count(in_pid) != 0) {
        ++m_process_ref[in_pid];
    } else {
        std::unique_ptr<IPC::class_process_listen_center_ipc> listen(new IPC::class_process_listen_center_ipc);
        listen->m_domain = m_domain;
        // Declared after listen, so on an early return ret is destroyed first, before the listen
        // pipe it points to.
        std::unique_ptr<IPC::class_process_return_center_ipc> ret(
            new IPC::class_process_return_center_ipc(listen.get()));
        const bool listen_open = listen->eproc_open(in_pid) == Pimo::OS::c_vimra_success;
        // The return pipe is opened only if the listen pipe opened.
        const bool return_open = listen_open && ret->eproc_open(in_pid) == Pimo::OS::c_vimra_success;
        if (!return_open) {
            if (listen_open) listen->proc_close();  // nothing was queued on it: closing is all it needs
            return false;
        }
        // Ownership moves into the maps only once both pipes are open; on failure nothing is
        // registered.
        m_process_listen_map[in_pid] = listen_ptr_t(listen.release());
        m_process_return_map[in_pid] = return_ptr_t(ret.release());
        m_process_ref[in_pid] = 1;
    }
    // A duplicate id is remapped to in_pid; the count of the process it had is not lowered.
    m_object_map[in_id] = in_pid;
    return true;
}

// False for an unknown id, or when its process has no count, though the object is removed then
// too.
bool class_object_manager::close_object(object_id_t in_id) {
    const auto found = m_object_map.find(in_id);
    if (found == m_object_map.end()) return false;
    const int pid = found->second;
    m_object_map.erase(found);
    const auto ref = m_process_ref.find(pid);
    if (ref == m_process_ref.end()) return false;
    // A count that reaches 0 leaves the pipes open.
    --ref->second;
    return true;
}

bool class_object_manager::close_process(int in_pid) {
    const auto listen = m_process_listen_map.find(in_pid);
    const auto ret = m_process_return_map.find(in_pid);
    // Both pipes must be registered, else nothing is removed.
    if (listen == m_process_listen_map.end() || ret == m_process_return_map.end()) return false;
    m_process_return_map.erase(ret);
    m_process_listen_map.erase(listen);  // stops watching the process; joins its watcher
    return true;
}

interface_pipe* class_object_manager::get_object_listen_pipe(object_id_t in_id) {
    return get_process_listen_pipe(get_pid(in_id));
}

interface_pipe* class_object_manager::get_object_return_pipe(object_id_t in_id) {
    return get_process_return_pipe(get_pid(in_id));
}

interface_pipe* class_object_manager::get_process_listen_pipe(int in_pid) {
    const auto found = m_process_listen_map.find(in_pid);
    return found == m_process_listen_map.end() ? nullptr : found->second.get();
}

interface_pipe* class_object_manager::get_process_return_pipe(int in_pid) {
    const auto found = m_process_return_map.find(in_pid);
    return found == m_process_return_map.end() ? nullptr : found->second.get();
}

void class_object_manager::get_all_listen_pipe(std::vector<interface_pipe*>& pout_pipes) {
    for (const auto& entry : m_process_listen_map)
        if (entry.second != nullptr) pout_pipes.push_back(entry.second.get());
}

void class_object_manager::get_all_return_pipe(std::vector<interface_pipe*>& pout_pipes) {
    for (const auto& entry : m_process_return_map)
        if (entry.second != nullptr) pout_pipes.push_back(entry.second.get());
}

void class_object_manager::get_all_object(std::vector<object_id_t>& pout_ids) {
    for (const auto& entry : m_object_map) pout_ids.push_back(entry.first);
}

void class_object_manager::get_all_object_of_process(int in_pid, std::vector<object_id_t>& pout_ids) {
    for (const auto& entry : m_object_map)
        if (entry.second == in_pid) pout_ids.push_back(entry.first);
}

// 0 for an unknown id, so the object pipe lookups then look up pid 0 and give null unless such a
// process is registered.
int class_object_manager::get_pid(object_id_t in_id) {
    const auto found = m_object_map.find(in_id);
    return found == m_object_map.end() ? 0 : found->second;
}

// Counts processes with a listen pipe, not objects.
int class_object_manager::get_process_count() { return static_cast<int>(m_process_listen_map.size()); }

}  // namespace Object_Manager
}  // namespace General_Center
}  // namespace Kova
