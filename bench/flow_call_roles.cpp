// The roles of flow_bench that are neither publishers nor receivers (flow_roles.h): the call
// stub, the caller, and the processes that make and destroy stubs or proxies in cycles.
// Threads: the main thread answers the commands; the calls and the cycles run on the worker.
#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include "flow_role_kit.h"

namespace flow {
namespace {

using namespace kit;

// Answers each call with its request, up to 64 bytes.
class echo_stub : public Kova::kova_object_call {
public:
    echo_stub() : kova_object_call(c_code, 64) {}
    // destroy() runs in this destructor, while the object is still an echo_stub, so the stub is
    // taken down before the base part is.
    ~echo_stub() override { destroy(); }

private:
    Kova::kova_err_t on_call(Kova::client_addr_t const&, void* pin_buf, Kova::pksize_t const& in_size, void* pout_buf,
                             Kova::pksize_t* pout_size, double const&, double const&) override {
        *pout_size = std::min(in_size, *pout_size);
        std::memcpy(pout_buf, pin_buf, *pout_size);
        return Kova::c_kova_success;
    }
};

// Runs the echo stub as a process. A failed create() gives status 1 and returns at once. Otherwise
// serve() answers commands until it returns; it reports "-" as the state, since this stub counts
// nothing, and names any command it gets as unknown.
int run_call_stub(Kova::domain_t in_domain, Kova::object_id_t in_stub) {
    Kova::initialize();
    int status = 0;
    {
        echo_stub stub;
        if (stub.create(in_domain, in_stub) != Kova::c_kova_success) {
            say("create failed");
            status = 1;
        } else {
            serve([] { return std::string("-"); }, [](const std::string& in_cmd, std::istringstream&) {
                say("unknown " + in_cmd);
            });
        }
    }
    Kova::finalize();
    return status;
}

class call_proxy : public Kova::kova_proxy_object_call {
public:
    call_proxy() : kova_proxy_object_call(c_code) {}
    ~call_proxy() override { destroy(); }
};

// Calls one after the other, in_gap_ms apart, each with the limit in_limit_s; the results by
// code and the longest call.
class caller {
public:
    caller(call_proxy& in_proxy, double in_gap_ms, double in_limit_s)
        : m_proxy(in_proxy), m_gap_ms(in_gap_ms), m_limit_s(in_limit_s) {}
    // Each pass of the runner makes one call and then sleeps the gap, so calls never overlap; a
    // gap of 0 gives calls back to back.
    void verb(const std::string& in_cmd, std::istringstream&) {
        m_run.verb(in_cmd, [this] {
            call_once();
            sleep_ms(m_gap_ms);
        });
    }
    // Answers "<calls> <ok> <longest ms> <codes> <median ms>", the words the scenarios read by
    // position. The times are copied because nth_element reorders them. For an even count it takes
    // the upper middle: four calls give the third fastest.
    std::string state() {
        std::lock_guard<std::mutex> hold(m_lock);
        unsigned long calls = 0;
        for (const auto& c : m_codes) calls += c.second;
        const auto ok = m_codes.find(Kova::c_kova_success);
        std::vector<std::int64_t> took = m_took;
        std::nth_element(took.begin(), took.begin() + took.size() / 2, took.end());
        return std::to_string(calls) + " " + std::to_string(ok == m_codes.end() ? 0 : ok->second) + " " +
               std::to_string(m_longest_ns / 1000000) + " " + codes_text(m_codes) + " " +
               std::to_string(took.empty() ? 0 : took[took.size() / 2] / 1000000);
    }

private:
    // The timing spans both async_call and async_return, so a call that runs to its limit counts
    // about the limit. The lock is taken only to record the result, so state() stays answerable
    // while a call is waiting.
    void call_once() {
        char reply[64];
        Kova::pksize_t size = sizeof reply;
        double seconds = 0;
        const std::int64_t at = now_ns();
        // The request is "abc" with its terminating zero, 4 bytes; size goes in as the buffer's
        // length.
        const Kova::kova_err_t e = m_proxy.async_return(m_proxy.async_call("abc", 4, m_limit_s), reply, &size, &seconds);
        const std::int64_t took = now_ns() - at;
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_codes[e];
        m_took.push_back(took);
        m_longest_ns = std::max(m_longest_ns, took);
    }

    call_proxy& m_proxy;
    const double m_gap_ms, m_limit_s;
    std::mutex m_lock;  // the counters below
    std::map<Kova::kova_err_t, unsigned long> m_codes;
    std::vector<std::int64_t> m_took;  // every call's time, for the median
    std::int64_t m_longest_ns = 0;
    // Declared last, so it is destroyed first, before the lock and counters its loop body uses.
    runner m_run;
};

// Runs the caller process. The proxy must be created and seen live within 20 s, else it reports
// "no stub" with status 1. The caller lives only while serve() runs, inside the proxy's lifetime.
int run_caller(Kova::domain_t in_domain, const char* in_ip, Kova::object_id_t in_stub, double in_gap_ms,
               double in_limit_s) {
    Kova::initialize();
    int status = 0;
    {
        call_proxy proxy;
        if (proxy.create(in_domain, inet_addr(in_ip), in_stub) != Kova::c_kova_success || !wait_live(proxy, 20.0)) {
            say("no stub");
            status = 1;
        } else {
            caller c(proxy, in_gap_ms, in_limit_s);
            serve([&] { return c.state(); }, [&](const std::string& in_cmd, std::istringstream& in) { c.verb(in_cmd, in); });
        }
    }
    Kova::finalize();
    return status;
}

// ---- Churn ----

class churn_stub : public Kova::kova_object_event {
public:
    churn_stub() : kova_object_event(c_churn_code) {}
    ~churn_stub() override { destroy(); }
};

class churn_proxy : public Kova::kova_proxy_object_event {
public:
    churn_proxy() : kova_proxy_object_event(c_code) {}
    ~churn_proxy() override { destroy(); }
};

// The operations of a churn, timed: the slowest of each kind and the one under way.
class op_clock {
public:
    enum op_t { c_create, c_connect, c_destroy, c_ops };
    // Records the operation and its start before running it, and clears the start after, so
    // state() on the other thread can tell which one is under way; a start of 0 means none. Only
    // this thread writes the slowest times.
    Kova::kova_err_t time(op_t in_op, const std::function<Kova::kova_err_t()>& in_do) {
        m_op = in_op;
        const std::int64_t from = now_ns();
        m_from = from;
        const Kova::kova_err_t e = in_do();
        m_from = 0;
        m_slowest_ns[in_op] = std::max<std::int64_t>(m_slowest_ns[in_op], now_ns() - from);
        return e;
    }
    // "<slowest create ms> <slowest connect ms> <slowest destroy ms> <op under way|-> <its ms>";
    // the one under way counts among the slowest.
    std::string state() const {
        static const char* const s_names[] = {"create", "connect", "destroy"};
        const std::int64_t from = m_from, running = from ? now_ns() - from : 0;
        const int op = m_op;
        std::string out;
        // Example: a destroy running for 3000 ms, against a slowest earlier destroy of 40 ms,
        // shows 3000 in the destroy place.
        for (int k = 0; k < c_ops; ++k)
            out += std::to_string(std::max<std::int64_t>(m_slowest_ns[k], k == op ? running : 0) / 1000000) + " ";
        return out + (from ? s_names[op] : "-") + " " + std::to_string(running / 1000000);
    }

private:
    // These are atomic because the worker writes them while the main thread reads them in state().
    std::atomic<int> m_op{c_create};
    std::atomic<std::int64_t> m_from{0};
    std::atomic<std::int64_t> m_slowest_ns[c_ops] = {};
};

// Cycles of in_make (which fills a list of objects, timing each operation) and the destroy of
// each of them.
template <typename object_t>
class churn {
public:
    using make_t = std::function<void(std::vector<std::unique_ptr<object_t>>&, op_clock&)>;
    explicit churn(make_t in_make) : m_make(std::move(in_make)) {}
    void verb(const std::string& in_cmd, std::istringstream&) {
        m_run.verb(in_cmd, [this] { cycle(); });
    }
    // Answers "<cycles> <slowest create> <slowest connect> <slowest destroy> <op or -> <its ms>",
    // which churn_case reads by position.
    std::string state() const { return std::to_string(m_cycles) + " " + m_clock.state(); }

private:
    // In one cycle, m_make creates and times each object, then each is destroyed under the clock.
    // The unique_ptrs free the objects when the vector leaves scope, and the cycle is counted only
    // after every destroy has returned.
    void cycle() {
        std::vector<std::unique_ptr<object_t>> objects;
        m_make(objects, m_clock);
        for (auto& o : objects) m_clock.time(op_clock::c_destroy, [&] { return o->destroy(); });
        ++m_cycles;
    }

    make_t m_make;
    std::atomic<unsigned long> m_cycles{0};
    op_clock m_clock;
    runner m_run;
};

template <typename object_t>
int run_churn(const typename churn<object_t>::make_t& in_make) {
    // There is no failure path: a churn process returns 0 once serve() returns, whatever its
    // creates gave.
    Kova::initialize();
    {
        churn<object_t> c(in_make);
        serve([&] { return c.state(); }, [&](const std::string& in_cmd, std::istringstream& in) { c.verb(in_cmd, in); });
    }
    Kova::finalize();
    return 0;
}

}  // namespace

// Starts the role named by argv[1] from positional arguments. A missing argument reads as "0", and
// -1 means the name is none of these roles.
int run_call_role(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    const auto arg = [&](int i) { return i < argc ? argv[i] : "0"; };
    const auto domain = static_cast<Kova::domain_t>(std::atoi(arg(2)));
    const auto id = [&](int i) { return static_cast<Kova::object_id_t>(std::atoi(arg(i))); };
    if (role == "--call-stub") return run_call_stub(domain, id(3));
    if (role == "--caller") return run_caller(domain, arg(3), id(4), std::atof(arg(5)), std::atof(arg(6)));
    // The count sits in a different place per role: --churn-stubs takes domain, first id, count
    // (argv[4]); --churn-proxies takes domain, address, stub id, count (argv[5]).
    const unsigned count = static_cast<unsigned>(std::atoi(arg(role == "--churn-stubs" ? 4 : 5)));
    if (role == "--churn-stubs") {
        const Kova::object_id_t first = id(3);
        // The maker captures its arguments by value, since the churn keeps its own copy and calls
        // it every cycle.
        return run_churn<churn_stub>([=](std::vector<std::unique_ptr<churn_stub>>& out, op_clock& io_clock) {
            for (unsigned k = 0; k < count; ++k) {
                out.emplace_back(new churn_stub);
                churn_stub& s = *out.back();
                // Stub ids run on from first: first 100 and count 50 make ids 100 to 149 each
                // cycle.
                io_clock.time(op_clock::c_create, [&] { return s.create(domain, static_cast<Kova::object_id_t>(first + k)); });
            }
        });
    }
    if (role == "--churn-proxies") {
        const std::string ip = arg(3);
        const Kova::object_id_t stub = id(4);
        return run_churn<churn_proxy>([=](std::vector<std::unique_ptr<churn_proxy>>& out, op_clock& io_clock) {
            for (unsigned k = 0; k < count; ++k) {
                out.emplace_back(new churn_proxy);
                churn_proxy& p = *out.back();
                io_clock.time(op_clock::c_create, [&] { return p.create(domain, inet_addr(ip.c_str()), stub); });
            }
            // Connects only after every proxy exists. Each proxy waits up to 2 s for the stub to
            // be seen, then connects with a 1 s limit. A proxy whose stub is never seen is
            // recorded as a local timeout, with its time counted.
            for (auto& p : out)
                io_clock.time(op_clock::c_connect, [&] {
                    return wait_live(*p, 2.0) ? p->async_connect_return(p->async_connect(1.0), nullptr)
                                              : Kova::c_kova_err_local_timeout;
                });
        });
    }
    return -1;
}

}  // namespace flow
