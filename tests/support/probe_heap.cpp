// Probe for the packet heap: reads one command a line on standard input, answers with its
// result lines and then "ok <n>" (n counts commands from 1). A heap report ends the probe
// with its own line and status 255, as it would end any process of the host.
//
//   local SIZE               heap over a private buffer guarded by a thread lock
//   create NAME SIZE | open NAME | close | destroy      the named packet memory
//   alloc LEN [MIN_FREE]     -> "alloc R MM"   (site "probe_heap.cpp-42 lines")
//   site LINE LEN            allocation of 8 bytes with a file name of LEN characters
//   free MM | ref MM | get_ref MM | size MM | clean MM | check MM
//   free2 MM MM              both released as one operation (a packet's header and data)
//   copies MM N              N blocks of 72 bytes, each with a reference to MM -> "copies MADE"
//   keep MM                  the check of MM, kept under a hold for the next operation's
//   poke MM OFF BYTE         writes a byte at handle + OFF (OFF may be negative)
//   put32 OFFSET VALUE       writes a 32-bit word at a segment offset; get32 OFFSET reads one
//   churn N SEED [MAX]       N random allocations (1 to MAX bytes, 2000 if not given),
//                            references and releases, each payload filled and verified;
//                            everything released at the end
//   stop | continue | status | dump | counters | reset | exit
//   ledger                   this process's ledger over the named memory -> "ledger R"
//   recorded                 references the ledger records -> "recorded N"
//   sweep | drop             gives back (or drops) the ledgers of dead processes of the memory
//   end                      the ledger's orderly end (gives back what it records)
//   pipe create NAME | pipe open NAME    a shared pipe of elements "A B" (two handles), told
//                            to the ledger as the packet pipes tell theirs -> "pipe R T"
//                            (T 1: with a transit record beside the ring)
//   pipe plain NAME          the same pipe made as a creator that makes no transit record
//   push A B | take          -> "push R" | "take R A B" (R 2: nothing came)
//   die STEP                 the probe kills itself (SIGKILL) at STEP of its next push or take:
//                            leaving_first, leaving, left, arriving_first, arriving, arrived
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Pimo/Memory/class_dynamic_shared_ref_memory.h"
#include "Pimo/Memory/class_handle_ledger.h"
#include "Pimo/IPC/class_shared_pipe.h"
#include "Pimo/Memory/class_heap_manager.h"
#include "Pimo/OS/Linux/class_lock.h"
#include "probe_main.h"

using namespace Pimo;
using namespace Pimo::Memory;
using namespace kova_probe;

namespace {

const char* const c_site_file = "probe_heap.cpp";

class class_probe_memory {
public:
    bool is_local() const { return mp_local != nullptr; }
    class_heap_manager* heap() const { return mp_local ? mp_local.get() : m_shared.get_pool().get_heap(); }
    byte_t* base() const { return static_cast<byte_t*>(m_shared.get_pool().get_addr(0)); }

    void make_local(u_int64_t in_size) {
        m_buf.assign(in_size / 8 + 1, 0);
        mp_local.reset(new class_heap_manager(m_buf.data(), in_size, &m_lock, true));
    }
    byte_t* addr(mm_t in_mm) {
        return mp_local ? reinterpret_cast<byte_t*>(m_buf.data()) + in_mm : base() + in_mm;
    }
    mm_t mm(const void* in_p) {
        return static_cast<mm_t>(static_cast<const byte_t*>(in_p) - addr(0));
    }

    OS::vimra_err_t alloc(mm_t& out, u_int32_t in_len, u_int32_t in_min, const char* in_file, int in_line) {
        if (!mp_local) return m_shared.eproc_alloc_2(out, in_len, in_min, in_file, in_line);
        void* p = mp_local->alloc_2(in_len, in_min, in_file, in_line);
        if (!p) return OS::c_vimra_memory_empty;
        out = mm(p);
        return OS::c_vimra_success;
    }
    void free(mm_t in_mm) {
        if (mp_local) mp_local->free(addr(in_mm), c_site_file, 1);
        else m_shared.proc_free(in_mm, c_site_file, 1);
    }
    void free2(mm_t in_first, mm_t in_second) {
        void* const ptrs[2] = {addr(in_first), addr(in_second)};
        const mm_t mms[2] = {in_first, in_second};
        if (mp_local) mp_local->free_n(ptrs, 2);
        else m_shared.proc_free_n(mms, 2, c_site_file, 1);
    }
    size_t copies(mm_t in_shared, size_t in_count) {
        void* payloads[8];
        u_int32_t refs[8];
        mm_t mms[8];
        ref_count_t counts[8];
        if (in_count > 8) in_count = 8;
        if (mp_local) return mp_local->alloc_copies(72, 0, addr(in_shared), in_count, payloads, refs, c_site_file, 7);
        return m_shared.eproc_alloc_copies(mms, 72, 0, in_shared, counts, in_count, c_site_file, 7);
    }
    ref_count_t ref(mm_t in_mm) {
        return mp_local ? mp_local->add_ref(addr(in_mm), c_site_file, 7) : m_shared.add_ref_get(in_mm, c_site_file, 7);
    }
    ref_count_t get_ref(mm_t in_mm) { return mp_local ? mp_local->get_ref(addr(in_mm)) : m_shared.get_ref(in_mm); }
    size_t size(mm_t in_mm) { return mp_local ? mp_local->get_size(addr(in_mm)) : m_shared.get_size(in_mm); }
    bool clean(mm_t in_mm) { return mp_local ? mp_local->is_clean_memory(addr(in_mm)) : m_shared.is_clean_memory(in_mm); }
    bool check(mm_t in_mm) {
        return mp_local ? mp_local->locked_traverse_check(addr(in_mm)) : m_shared.traverse_check(in_mm);
    }
    bool keep(mm_t in_mm) {
        return mp_local ? mp_local->locked_traverse_check_kept(addr(in_mm)) : m_shared.traverse_check_kept(in_mm);
    }
    void stop() {
        if (mp_local) mp_local->proc_hold();
        else m_shared.proc_stop();
    }
    void go_on() {
        if (mp_local) mp_local->proc_unhold();
        else m_shared.proc_continue();
    }

    class_dynamic_shared_ref_memory& shared() { return m_shared; }

private:
    std::vector<u_int64_t> m_buf;
    OS::class_thread_lock m_lock;
    std::unique_ptr<class_heap_manager> mp_local;
    mutable class_dynamic_shared_ref_memory m_shared;
};

// Tells the ledger of the handles an element carries, as the packet pipes' hook does, and
// can end the process at one step of a push or take (with the pipe's lock held).
class class_dying_hook : public IPC::interface_pipe_hook {
public:
    explicit class_dying_hook(class_handle_ledger& in_ledger) : m_ledger(in_ledger) {}
    std::string die_at;

    bool get_refs(const byte_t* in_elem, refs_t& out_refs) override {
        std::memcpy(out_refs, in_elem, sizeof out_refs);
        return m_ledger.is_live();
    }
    void on_leaving(const refs_t& in_refs) override { steps(in_refs, &class_handle_ledger::on_leaving, "leaving"); }
    void on_left(const refs_t& in_refs) override {
        die_if("left");
        steps(in_refs, &class_handle_ledger::on_left, "");
    }
    void on_arriving(const refs_t& in_refs) override {
        steps(in_refs, &class_handle_ledger::on_arriving, "arriving");
    }
    void on_arrived(const refs_t& in_refs) override {
        die_if("arrived");
        steps(in_refs, &class_handle_ledger::on_arrived, "");
    }
    void on_left_unrecorded(const refs_t& in_refs) override { steps(in_refs, &class_handle_ledger::on_released, ""); }
    void on_arrived_unrecorded(const refs_t& in_refs) override { steps(in_refs, &class_handle_ledger::on_taken, ""); }
    bool on_dead_transit(u_int32_t in_pid, const refs_t& in_refs, bool in_push, bool in_changed) override {
        if (!m_ledger.is_live()) return false;
        const mm_t refs[IPC::c_transit_refs] = {in_refs[0], in_refs[1]};
        m_ledger.proc_settle_dead_transit(in_pid, refs, IPC::c_transit_refs, in_push, in_changed);
        return true;
    }

private:
    void steps(const refs_t& in_refs, void (class_handle_ledger::*pin_step)(mm_t), const std::string& in_name) {
        for (size_t i = 0; i < IPC::c_transit_refs; ++i) {
            (m_ledger.*pin_step)(in_refs[i]);
            if (i == 0 && !in_name.empty()) die_if(in_name + "_first");
        }
        if (!in_name.empty()) die_if(in_name);
    }
    void die_if(const std::string& in_step) {
        if (die_at == in_step) raise(SIGKILL);
    }
    class_handle_ledger& m_ledger;
};

// The memory, the ledger and the pipe the commands act on; "ok <n>" follows every command.
class heap_probe {
public:
    void add_to(probe_commands& out_commands) {
        out_commands.add_members(this, {{"local", &heap_probe::local},        {"create", &heap_probe::create},
                                        {"open", &heap_probe::open},          {"close", &heap_probe::close},
                                        {"destroy", &heap_probe::destroy},    {"alloc", &heap_probe::alloc},
                                        {"site", &heap_probe::site},          {"free", &heap_probe::free},
                                        {"free2", &heap_probe::free2},
                                        {"copies", &heap_probe::copies},
                                        {"ref", &heap_probe::ref},            {"get_ref", &heap_probe::get_ref},
                                        {"size", &heap_probe::size},          {"clean", &heap_probe::clean},
                                        {"check", &heap_probe::check},        {"poke", &heap_probe::poke},
                                        {"keep", &heap_probe::keep},
                                        {"put32", &heap_probe::put32},        {"get32", &heap_probe::get32},
                                        {"churn", &heap_probe::churn},        {"stop", &heap_probe::stop},
                                        {"continue", &heap_probe::go_on},     {"status", &heap_probe::status},
                                        {"dump", &heap_probe::dump},          {"counters", &heap_probe::counters},
                                        {"reset", &heap_probe::reset},        {"ledger", &heap_probe::ledger},
                                        {"recorded", &heap_probe::recorded},  {"sweep", &heap_probe::sweep},
                                        {"drop", &heap_probe::drop},          {"end", &heap_probe::end},
                                        {"pipe", &heap_probe::make_pipe},     {"push", &heap_probe::push},
                                        {"take", &heap_probe::take},          {"die", &heap_probe::die}});
        out_commands.set_after_each([this] {
            std::printf("ok %ld\n", ++m_done);
            std::fflush(stdout);
        });
    }

private:
    void local(probe_line& in) {
        u_int64_t size = 0;
        in >> size;
        m_memory.make_local(size);
    }
    void create(probe_line& in) {
        const std::string name = in.word();
        u_int32_t size = 0;
        in >> size;
        std::printf("create %d\n", static_cast<int>(m_memory.shared().get_pool().eproc_create(name.c_str(), size)));
    }
    void open(probe_line& in) {
        std::printf("open %d\n", static_cast<int>(m_memory.shared().get_pool().eproc_open(in.word().c_str())));
    }
    void close(probe_line&) { m_memory.shared().proc_close(); }
    void destroy(probe_line&) { m_memory.shared().proc_destroy(); }
    void alloc(probe_line& in) {
        u_int32_t len = 0, min_free = 0;
        in >> len >> min_free;
        mm_t mm = 0;
        int r = m_memory.alloc(mm, len, min_free, c_site_file, 42);
        std::printf("alloc %d %u\n", r, mm);
    }
    void site(probe_line& in) {
        int site_line = 0;
        size_t len = 0;
        in >> site_line >> len;
        std::string file(len, 'f');
        mm_t mm = 0;
        int r = m_memory.alloc(mm, 8, 0, file.c_str(), site_line);
        std::printf("alloc %d %u\n", r, mm);
    }
    static mm_t handle(probe_line& in) {
        mm_t mm = 0;
        in >> mm;
        return mm;
    }
    void free(probe_line& in) { m_memory.free(handle(in)); }
    void copies(probe_line& in) {
        const mm_t shared = handle(in);
        std::printf("copies %zu\n", m_memory.copies(shared, handle(in)));
    }
    void free2(probe_line& in) {
        const mm_t first = handle(in);
        m_memory.free2(first, handle(in));
    }
    void ref(probe_line& in) { std::printf("ref %llu\n", static_cast<unsigned long long>(m_memory.ref(handle(in)))); }
    void get_ref(probe_line& in) {
        std::printf("get_ref %llu\n", static_cast<unsigned long long>(m_memory.get_ref(handle(in))));
    }
    void size(probe_line& in) { std::printf("size %zu\n", m_memory.size(handle(in))); }
    void clean(probe_line& in) { std::printf("clean %d\n", m_memory.clean(handle(in)) ? 1 : 0); }
    void check(probe_line& in) { std::printf("check %d\n", m_memory.check(handle(in)) ? 1 : 0); }
    void keep(probe_line& in) { std::printf("keep %d\n", m_memory.keep(handle(in)) ? 1 : 0); }
    void poke(probe_line& in) {
        mm_t mm = 0;
        long off = 0;
        int value = 0;
        in >> mm >> off >> value;
        m_memory.addr(mm)[off] = static_cast<byte_t>(value);
    }
    void put32(probe_line& in) {
        u_int64_t off = 0;
        u_int32_t value = 0;
        in >> off >> value;
        std::memcpy(m_memory.addr(0) + off, &value, sizeof value);
    }
    void get32(probe_line& in) {
        u_int64_t off = 0;
        u_int32_t value = 0;
        in >> off;
        std::memcpy(&value, m_memory.addr(0) + off, sizeof value);
        std::printf("get32 %u\n", value);
    }
    void churn(probe_line& in);
    void stop(probe_line&) { m_memory.stop(); }
    void go_on(probe_line&) { m_memory.go_on(); }
    void status(probe_line&) {
        std::printf("line %s\n", m_memory.is_local() ? m_memory.heap()->get_status() : m_memory.shared().get_status());
    }
    void dump(probe_line&) {
        std::printf("line %s\n", m_memory.is_local() ? m_memory.heap()->get_status_forcefully()
                                                     : m_memory.shared().get_status_forcefully());
    }
    void counters(probe_line&) {
        class_dynamic_shared_ref_memory& s = m_memory.shared();
        std::printf("counters %lu %lu %lu %lu\n", s.get_remain(), s.get_alloc_count(), s.get_refer_count(),
                    s.get_reset_count());
    }
    void reset(probe_line&) { m_memory.heap()->reset(); }
    void ledger(probe_line&) {
        std::printf("ledger %d\n", static_cast<int>(m_ledger.eproc_create(m_memory.shared().get_pool())));
    }
    void recorded(probe_line&) { std::printf("recorded %u\n", m_ledger.get_count()); }
    void sweep(probe_line&) { class_handle_ledger::proc_release_dead(m_memory.shared().get_pool()); }
    void drop(probe_line&) { class_handle_ledger::proc_drop_dead(m_memory.shared().get_pool()); }
    void end(probe_line&) { m_ledger.proc_close(); }
    void make_pipe(probe_line& in) {
        const std::string how = in.word(), name = in.word();
        if (how != "plain") m_pipe.set_hook(&m_hook);
        const OS::vimra_err_t r = how == "open" ? m_pipe.eproc_open(name.c_str())
                                                : m_pipe.eproc_create(name.c_str(), 16, 2 * sizeof(mm_t));
        m_pipe.set_hook(&m_hook);
        std::printf("pipe %d %d\n", static_cast<int>(r), m_pipe.has_transit_record() ? 1 : 0);
    }
    void push(probe_line& in) {
        mm_t elem[2] = {0, 0};
        in >> elem[0] >> elem[1];
        std::printf("push %d\n", static_cast<int>(m_pipe.eproc_push(reinterpret_cast<const byte_t*>(elem), 0)));
    }
    void take(probe_line&) {
        mm_t elem[2] = {0, 0};
        const OS::vimra_err_t r = m_pipe.eproc_receive_timeout(reinterpret_cast<byte_t*>(elem), 0.0);
        std::printf("take %d %u %u\n", static_cast<int>(r), elem[0], elem[1]);
    }
    void die(probe_line& in) { in >> m_hook.die_at; }

    class_probe_memory m_memory;
    class_handle_ledger m_ledger;
    class_dying_hook m_hook{m_ledger};
    IPC::class_shared_pipe m_pipe;
    long m_done = 0;
};

// in_ops random allocations, references and releases, each payload filled and verified;
// everything released at the end: "churn <bytes found wrong>".
void heap_probe::churn(probe_line& in) {
    long ops = 0;
    unsigned seed = 0;
    u_int32_t most = 2000;
    in >> ops >> seed;
    const std::string given = in.word();
    if (!given.empty()) most = static_cast<u_int32_t>(std::stoul(given));
    std::mt19937 rng(seed);
    struct held {
        u_int32_t len;
        u_int32_t refs;
        byte_t fill;
    };
    std::map<mm_t, held> live;
    long bad = 0;
    for (long i = 0; i < ops; ++i) {
        if (live.empty() || rng() % 2 == 0) {
            u_int32_t len = 1 + rng() % most;
            mm_t mm = 0;
            if (m_memory.alloc(mm, len, 0, c_site_file, 9) != 0) continue;
            byte_t fill = static_cast<byte_t>(rng());
            std::memset(m_memory.addr(mm), fill, len);
            live[mm] = {len, 1, fill};
            continue;
        }
        auto it = live.begin();
        std::advance(it, rng() % live.size());
        const byte_t* p = m_memory.addr(it->first);
        for (u_int32_t k = 0; k < it->second.len; ++k) bad += p[k] != it->second.fill;
        if (rng() % 4 == 0) {
            m_memory.ref(it->first);
            ++it->second.refs;
        } else {
            m_memory.free(it->first);
            if (--it->second.refs == 0) live.erase(it);
        }
    }
    for (auto& h : live)
        while (h.second.refs--) m_memory.free(h.first);
    std::printf("churn %ld\n", bad);
}

}  // namespace

int main() {
    heap_probe probe;
    probe_commands commands;
    probe.add_to(commands);
    kova_probe::probe_main(commands);
    return 0;
}
