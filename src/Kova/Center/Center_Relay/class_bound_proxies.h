// The local proxies of the domain by the stub each one asked for. What a stub sends to
// every proxy of this host (its events, the ends of its relations) is taken only by the
// proxies bound to it, the rest of a process drops it: the processes that hold one are
// the only ones that need a copy. Used by the center thread alone, so nothing is locked.
#pragma once
#include <map>
#include <set>
#include <vector>

#include "Kova/Center/Interface/interface_center_object_manager.h"
#include "Kova/Common/Open/Kova/kova_typedef.h"
#include "Pimo/IPC/interface_pipe.h"

namespace Kova {
namespace Center {
namespace Center_Relay {

class class_bound_proxies {
public:
    void proc_add(const struct_server_addr& in_stub, object_id_t in_proxy);
    void proc_remove(const struct_server_addr& in_stub, object_id_t in_proxy);
    // Appends the listen pipe of every registered process that holds a proxy bound to
    // in_stub, each once, in ascending pid order. The stub is matched as the proxies
    // match a packet's source: the same ip and object id, nothing taken as equal.
    void get_listen_pipes(const struct_server_addr& in_stub, Interface::interface_center_object_manager& in_registry,
                          std::vector<Pimo::IPC::interface_pipe*>& pout_pipes);

private:
    std::map<struct_server_addr, std::set<object_id_t>> m_proxies;
    std::vector<int> m_pids;  // kept from call to call: a fan-out allocates nothing
};

}  // namespace Center_Relay
}  // namespace Center
}  // namespace Kova
