// An application on the SDK's insides, driven on stdin, for the SDK's tests.
// Commands: init [threads] | finalize | center <domain> | register <domain> <id> |
//           object <domain> <id> | crasher <domain> <id> | running <domain> | wait_clean | exit
// init and wait_clean say "initializing" and "waiting clean" before they may block.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "Kova/Common/Hidden/struct_packet.h"
#include "Kova/Common/Open/Kova/kova.h"
#include "Kova/General_SDK/Object_Manager/class_object_manager.h"
#include "Kova/SDK/Interface/interface_center_manager.h"
#include "Kova/SDK/SDK_Processor/kova_sdk_processor.h"
#include "Pimo/OS/Linux/class_locker.h"
#include "Pimo/OS/Linux/vimra_time.h"
#include "probe_main.h"

using namespace Kova;
using namespace kova_probe;

namespace {

// Prints what it is handed.
class printing_object : public SDK::Interface::interface_object_core {
public:
    // Answers each delivered packet with one line, "got <type> <code> <num>", taken from its
    // header packet, and reports success so a test can match what reached the object.
    Pimo::OS::vimra_err_t listener_processor(struct_token& in_token) override {
        const struct_packet* p = in_token.get_header_packet();
        say("got " + std::to_string(p->header.type) + " " + std::to_string(p->header.code) + " " +
            std::to_string(p->header.num));
        return Pimo::OS::c_vimra_success;
    }
    // Both destroy hooks report success and release nothing, because the objects are locals of
    // main and are not owned by the SDK.
    kova_err_t destroy() override { return c_kova_success; }
    kova_err_t destroy_force() override { return c_kova_success; }
};

// Faults inside its callback, on a listener thread.
class crashing_object : public printing_object {
public:
    Pimo::OS::vimra_err_t listener_processor(struct_token&) override {
        // The signal is raised on whichever thread the SDK runs the listener on; the return below
        // is reached only if a handler lets the signal return.
        raise(SIGSEGV);
        return Pimo::OS::c_vimra_success;
    }
};

// Returns false when either SDK global pointer is null; otherwise it returns true only when
// create_object reports success.
bool register_object(domain_t in_domain, object_id_t in_id, SDK::Interface::interface_object_core* pin_object) {
    SDK::SDK_Processor::kova_sdk_processor* processor = SDK::SDK_Processor::gp_processor.load();
    SDK::Interface::interface_sdk_object_manager* objects = SDK::Interface::gp_object_manager.load();
    if (!processor || !objects) return false;
    // The object is created while a write locker taken on the processor is held, for the rest of
    // this call.
    Pimo::OS::class_write_locker lock(processor);
    return objects->create_object(in_domain, in_id, pin_object) == Pimo::OS::c_vimra_success;
}

// Registers the object of a "register", "object" or "crasher" line.
void add_registered(probe_commands& out_commands, const char* in_name,
                    SDK::Interface::interface_object_core& in_object) {
    // The lambda keeps a reference to in_object, so that object must outlive the command table.
    out_commands.add(in_name, [&in_object](probe_line& in) {
        int domain = 0, id = 0;
        in >> domain >> id;
        // The reply is "register 1" on success and "register 0" otherwise, since to_string prints
        // the bool as an integer.
        say("register " + std::to_string(register_object(static_cast<domain_t>(domain), static_cast<object_id_t>(id),
                                                         &in_object)));
    });
}

void init(probe_line& in) {
    unsigned threads = 8;
    in >> threads;
    // A test that sees this line but never "initialized" can tell that initialize did not return.
    say("initializing");
    Kova::initialize(threads, 16, 1);
    say("initialized");
}

void center(probe_line& in) {
    int domain = 0;
    in >> domain;
    SDK::Interface::interface_center_manager* centers = SDK::Interface::gp_center_manager.load();
    // Only the get_center_pipe lookup is timed, and the span is truncated to a whole number: a
    // span of 12.7 prints as 12.
    const double start = static_cast<double>(Pimo::OS::vimra_clock());
    // With no center manager the lookup is skipped, so the reply reads "null" with a time near
    // zero.
    Pimo::IPC::interface_pipe* pipe = centers ? centers->get_center_pipe(static_cast<domain_t>(domain)) : nullptr;
    const double ms = static_cast<double>(Pimo::OS::vimra_clock()) - start;
    say(std::string("center ") + (pipe ? "ok " : "null ") + std::to_string(static_cast<long>(ms)));
}

}  // namespace

int main() {
    // Both objects are declared before commands, so they outlive the lambdas that refer to them
    // while probe_main runs.
    printing_object object;
    crashing_object crasher;
    probe_commands commands;
    commands.add("init", init);
    commands.add("finalize", [](probe_line&) {
        Kova::finalize();
        say("finalized");
    });
    commands.add("center", center);
    add_registered(commands, "register", object);
    add_registered(commands, "object", object);
    add_registered(commands, "crasher", crasher);
    commands.add("wait_clean", [](probe_line&) {
        say("waiting clean");
        Kova::wait_clean_domain();
        say("clean");
    });
    commands.add("running", [](probe_line& in) {
        int domain = 0;
        in >> domain;
        say("running " + std::to_string(Kova::is_running_center(static_cast<domain_t>(domain))));
    });
    kova_probe::say_pid();
    kova_probe::probe_main(commands);
    // Kova::finalize runs after the loop ends, whether or not a "finalize" command already ran.
    Kova::finalize();
    return 0;
}
