// Catches the debug records this process sends to the service's log: an in-process channel is
// the process's debug channel while the catcher lives (block traces off, so only the kinds that
// tell something come), and a test reads them as the log thread would, giving back the header
// block each one holds.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Kova/Common/Global/kova_global.h"
#include "Kova/Common/Global/struct_debug_token.h"
#include "Kova/Common/Hidden/struct_packet.h"
#include "Pimo/IPC/class_nonshared_pipe.h"
#include "Pimo/Memory/interface_memory.h"

namespace kova_test {

class debug_record_catcher {
public:
    struct record {
        char type;
        std::string text;
        Kova::msg_type_t packet_type;  // of the header block it held; 0 without one
    };

    debug_record_catcher() {
        m_channel.eproc_create(4096, sizeof(Kova::struct_debug_token));
        m_saved = Kova::Common::Global::gp_debug_ipc;
        m_saved_traces_off = Kova::Common::Global::g_debug_block_traces_off.exchange(true);
        Kova::Common::Global::gp_debug_ipc = &m_channel;
    }
    ~debug_record_catcher() {
        take();
        Kova::Common::Global::gp_debug_ipc = m_saved;
        Kova::Common::Global::g_debug_block_traces_off = m_saved_traces_off;
        m_channel.proc_destroy();
    }
    debug_record_catcher(const debug_record_catcher&) = delete;
    debug_record_catcher& operator=(const debug_record_catcher&) = delete;

    // The records sent since the last take, in order; their blocks go back to the memory.
    std::vector<record> take() {
        std::vector<record> out;
        Kova::struct_debug_token r;
        while (m_channel.eproc_pop(reinterpret_cast<Pimo::byte_t*>(&r)) == 0) {
            record got{r.type, std::string(r.str, strnlen(r.str, sizeof(r.str))), 0};
            Pimo::Memory::interface_memory* memory = Kova::Common::Global::gp_memory;
            if (r.token.header_mm != 0 && memory != nullptr) {
                got.packet_type = static_cast<const Kova::struct_packet*>(memory->get_addr(r.token.header_mm))->header.type;
                memory->safe_free(r.token.header_mm, __FILE__, __LINE__);
            }
            out.push_back(got);
        }
        return out;
    }

private:
    Pimo::IPC::class_nonshared_pipe m_channel;
    Kova::Common::Interface::interface_debug_pipe* m_saved = nullptr;
    bool m_saved_traces_off = false;
};

}  // namespace kova_test
