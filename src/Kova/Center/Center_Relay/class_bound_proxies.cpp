/*
 * Keeps, per stub, the set of proxy ids bound to it, and turns a stub's proxies into the distinct
 * listen pipes of their processes. The stub's entry is dropped once its last proxy is removed.
 */
#include "Kova/Center/Center_Relay/class_bound_proxies.h"

#include <algorithm>

namespace Kova {
namespace Center {
namespace Center_Relay {

void class_bound_proxies::proc_add(const struct_server_addr& in_stub, object_id_t in_proxy) {
    m_proxies[in_stub].insert(in_proxy);
}

void class_bound_proxies::proc_remove(const struct_server_addr& in_stub, object_id_t in_proxy) {
    const auto found = m_proxies.find(in_stub);
    if (found == m_proxies.end()) return;
    found->second.erase(in_proxy);
    // Erasing the emptied set means get_listen_pipes finds no entry for a stub with no proxies.
    if (found->second.empty()) m_proxies.erase(found);
}

void class_bound_proxies::get_listen_pipes(const struct_server_addr& in_stub,
                                           Interface::interface_center_object_manager& in_registry,
                                           std::vector<Pimo::IPC::interface_pipe*>& pout_pipes) {
    const auto found = m_proxies.find(in_stub);
    if (found == m_proxies.end()) return;
    // Several proxies of one process share its copy.
    m_pids.clear();
    for (object_id_t proxy : found->second) {
        const int pid = in_registry.get_pid(proxy);
        // A proxy whose pid the registry gives as 0 is left out.
        if (pid != 0) m_pids.push_back(pid);
    }
    // Sorting and then removing duplicates turns pids {7,3,7} into {3,7}, so process 7 gets one
    // copy.
    std::sort(m_pids.begin(), m_pids.end());
    m_pids.erase(std::unique(m_pids.begin(), m_pids.end()), m_pids.end());
    for (int pid : m_pids) {
        Pimo::IPC::interface_pipe* pipe = in_registry.get_process_listen_pipe(pid);
        // pout_pipes is appended to and never cleared, and a process without a listen pipe is
        // skipped.
        if (pipe != nullptr) pout_pipes.push_back(pipe);
    }
}

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
