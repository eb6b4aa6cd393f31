// The applications of flow_bench (flow_roles.h). Threads: the main thread reads the commands
// and answers "state" from counters under a lock of their own, so a role answers while its
// sends or callbacks wait on the host; "go" and "send" run on one worker thread; callbacks run
// on the SDK's listeners; a subscriber's keeper thread subscribes again after an end.
#include "flow_roles.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "flow_role_kit.h"

namespace flow {
namespace {

using namespace kit;

// ---- Publishers ----

// Numbered payloads of one size, each sent through in_send and again while the packet memory
// is full; the counters of what the sends returned.
class publisher {
public:
    using send_t = std::function<Kova::kova_err_t(const void*, Kova::pksize_t)>;
    publisher(size_t in_size, send_t in_send) : m_buf(in_size, 0x5a), m_send(std::move(in_send)) {}

    // Arguments missing from the line read as 0, so a bare "go" sends flat out and a bare "send"
    // runs with no count and no end, until "halt", before it says "sent".
    void verb(const std::string& in_cmd, std::istringstream& in) {
        double per_s = 0, seconds = 0;
        unsigned long count = 0;
        if (in_cmd == "go") {
            in >> per_s;
            // "go" leaves the counters as they are, unlike "send"; the lambda gets the stop flag
            // that paced and send_one poll.
            m_run.go([this, per_s](const std::atomic<bool>& in_stop) { paced(in_stop, per_s, 0, 0); });
            say("going");
        } else if (in_cmd == "halt") {
            m_run.halt();
            say("halted");
        } else if (in_cmd == "send") {
            in >> seconds >> count;
            m_run.go([this, seconds, count](const std::atomic<bool>& in_stop) { burst(in_stop, seconds, count); });
        } else {
            say("unknown " + in_cmd);
        }
    }
    // The longest send is cut to whole microseconds, e.g. 2500 ns gives 2; the retries are never
    // reset.
    std::string state() {
        std::lock_guard<std::mutex> hold(m_lock);
        return std::to_string(m_ok) + " " + std::to_string(m_failed) + " " + std::to_string(m_last_ok) + " " +
               std::to_string(m_longest_ns / 1000) + " " + std::to_string(m_retries);
    }

private:
    // in_count payloads over in_seconds, or flat out for in_seconds when in_count is 0.
    void burst(const std::atomic<bool>& in_stop, double in_seconds, unsigned long in_count) {
        {
            // Only ok, failed, the longest send and the codes start again per burst; m_last_ok and
            // m_retries carry over from earlier runs.
            std::lock_guard<std::mutex> hold(m_lock);
            m_ok = m_failed = 0;
            m_longest_ns = 0;
            m_codes.clear();
        }
        // The pace spreads the count over the seconds, e.g. 1000 payloads over 2 s gives 500 per
        // second; a count of 0 gives rate 0, and in_seconds alone then ends the run.
        paced(in_stop, in_count ? in_count / in_seconds : 0, in_count, in_seconds);
        // The end time is taken after the last send returned, before waiting on the lock.
        const std::int64_t end = now_ns();
        std::lock_guard<std::mutex> hold(m_lock);
        say("sent " + std::to_string(m_ok) + " " + std::to_string(m_failed) + " " + std::to_string(m_last_ok) + " " +
            std::to_string(end) + " " + std::to_string(m_longest_ns / 1000) + " " + codes_text(m_codes));
    }
    // At in_per_s (0: flat out) until halted, in_count sent (0: no count) or in_seconds gone
    // (0: no end).
    void paced(const std::atomic<bool>& in_stop, double in_per_s, unsigned long in_count, double in_seconds) {
        // end is used only when in_seconds is above 0 and there is no count.
        const std::int64_t start = now_ns(), end = start + static_cast<std::int64_t>(in_seconds * 1e9);
        for (unsigned long i = 0; !in_stop && (!in_count || i < in_count); ++i) {
            if (in_per_s > 0)
                while (!in_stop && now_ns() < start + static_cast<std::int64_t>(i * 1e9 / in_per_s)) sleep_ms(0.1);
            // With a count, the seconds only set the pace and never cut the run short.
            if (in_seconds > 0 && !in_count && now_ns() >= end) break;
            send_one(in_stop);
        }
    }
    void send_one(const std::atomic<bool>& in_stop) {
        // Numbers start at 1 and go on across every go and send, since m_next is never reset.
        const std::uint32_t k = ++m_next;
        // The number is copied in host byte order; a buffer under 4 bytes goes out with no number.
        if (m_buf.size() >= 4) std::memcpy(m_buf.data(), &k, 4);
        for (;;) {
            const std::int64_t at = now_ns();
            const Kova::kova_err_t e = m_send(m_buf.data(), static_cast<Kova::pksize_t>(m_buf.size()));
            // took times one attempt, so a send retried on full memory counts its longest single
            // attempt, not their sum.
            const std::int64_t took = now_ns() - at;
            // The lock is taken per attempt, so "state" can read the counters between retries.
            std::lock_guard<std::mutex> hold(m_lock);
            m_longest_ns = std::max(m_longest_ns, took);
            // Full packet memory is tried again at once, with no sleep; once stop is set, that
            // code is counted as a failure instead.
            if (e == Kova::c_kova_err_empty_kova_memory && !in_stop) {
                ++m_retries;
                continue;
            }
            // Each send's final result only, per code, for the "sent" line.
            ++m_codes[e];
            if (e == Kova::c_kova_success) {
                ++m_ok;
                m_last_ok = k;
            } else {
                ++m_failed;
            }
            return;
        }
    }

    // Filled with 0x5a; only its first 4 bytes change per send.
    std::vector<unsigned char> m_buf;  // the worker's
    send_t m_send;
    std::uint32_t m_next = 0;  // the worker's
    std::mutex m_lock;         // the counters below
    unsigned long m_ok = 0, m_failed = 0, m_retries = 0;
    std::uint32_t m_last_ok = 0;
    std::int64_t m_longest_ns = 0;
    std::map<Kova::kova_err_t, unsigned long> m_codes;
    runner m_run;
};

// The object lives in an inner scope so that it and the publisher are gone before Kova::finalize;
// destroy runs even when opening failed.
template <typename object_t>
int run_publisher(const std::function<Kova::kova_err_t(object_t&)>& in_open, size_t in_size,
                  const std::function<Kova::kova_err_t(object_t&, const void*, Kova::pksize_t)>& in_send) {
    Kova::initialize();
    int status = 0;
    {
        object_t object;
        const Kova::kova_err_t err = in_open(object);
        if (err != Kova::c_kova_success) {
            say("open failed " + hex(err));
            status = 1;
        } else {
            // The publisher's send reaches the object by reference; p sits inside the else block,
            // so it ends before object.destroy().
            publisher p(in_size, [&](const void* in_data, Kova::pksize_t in_n) { return in_send(object, in_data, in_n); });
            serve([&] { return p.state(); }, [&](const std::string& c, std::istringstream& in) { p.verb(c, in); });
        }
        object.destroy();
    }
    Kova::finalize();
    return status;
}

class event_stub : public Kova::kova_object_event {
public:
    event_stub() : kova_object_event(c_code) {}
    ~event_stub() override { destroy(); }
    using kova_object_event::event;
};

class info_stub : public Kova::kova_object_information {
public:
    info_stub() : kova_object_information(c_code) {}
    ~info_stub() override { destroy(); }
    using kova_object_information::write;
};

class poster : public Kova::kova_proxy_object_command {
public:
    poster() : kova_proxy_object_command(c_code) {}
    ~poster() override { destroy(); }
};

// ---- Receivers ----

// What one receiver got: how many, the number of the newest, the highest and when it came.
class receive_tally {
public:
    // The time is read before the lock, so waiting on it does not move the stamp. m_current
    // follows the latest arrival even if it is lower; m_highest only rises, and m_highest_at is
    // when it last rose.
    void arrive(const void* pin_data, size_t in_size) {
        const std::uint32_t k = number_of(pin_data, in_size);
        const std::int64_t at = now_ns();
        std::lock_guard<std::mutex> hold(m_lock);
        ++m_received;
        m_current = k;
        if (k > m_highest) {
            m_highest = k;
            m_highest_at = at;
        }
    }
    // Atomic, so these callbacks need no lock.
    void disconnected() { ++m_disconnects; }
    void subscribed_again() { ++m_again; }
    // The sum over in_tallies; the numbers are the lowest receiver's, the time the latest.
    static std::string state(const std::vector<std::unique_ptr<receive_tally>>& in_tallies) {
        // Counts are summed, but the numbers are the minimum over receivers, e.g. highests 900 and
        // 1000 give 900, while the time is the latest of all.
        unsigned long received = 0, disconnects = 0, again = 0;
        std::uint32_t current = UINT32_MAX, highest = UINT32_MAX;
        std::int64_t at = 0;
        for (const auto& t : in_tallies) {
            std::lock_guard<std::mutex> hold(t->m_lock);
            received += t->m_received;
            current = std::min(current, t->m_current);
            highest = std::min(highest, t->m_highest);
            at = std::max(at, t->m_highest_at);
            disconnects += t->m_disconnects;
            again += t->m_again;
        }
        // Without this, no tallies would print UINT32_MAX from the seeds.
        if (in_tallies.empty()) current = highest = 0;
        return std::to_string(received) + " " + std::to_string(current) + " " + std::to_string(highest) + " " +
               std::to_string(at) + " " + std::to_string(disconnects) + " " + std::to_string(again);
    }

private:
    std::mutex m_lock;
    unsigned long m_received = 0;
    std::uint32_t m_current = 0, m_highest = 0;
    std::int64_t m_highest_at = 0;
    std::atomic<unsigned long> m_disconnects{0}, m_again{0};
};

class event_sub : public Kova::kova_proxy_object_event {
public:
    event_sub(receive_tally& in_tally, double in_ms) : kova_proxy_object_event(c_code), m_tally(in_tally), m_ms(in_ms) {}
    ~event_sub() override { destroy(); }
    // The bool is ignored: event proxies take no transport choice here.
    Kova::kova_err_t subscribe(bool) { return async_connect_return(async_connect(5.0), nullptr); }

private:
    // The sleep after the tally holds the SDK's listener for m_ms, as a slow callback would.
    void on_event(const void* pin_data, const Kova::pksize_t& in_size, const double&) override {
        m_tally.arrive(pin_data, in_size);
        sleep_ms(m_ms);
    }
    void on_disconnected() override { m_tally.disconnected(); }
    receive_tally& m_tally;
    double m_ms;
};

class info_sub : public Kova::kova_proxy_object_information {
public:
    info_sub(receive_tally& in_tally, double in_ms)
        : kova_proxy_object_information(c_code), m_tally(in_tally), m_ms(in_ms) {
        set_history_size(0);
    }
    ~info_sub() override { destroy(); }
    Kova::kova_err_t subscribe(bool in_udp) { return async_connect_return(async_connect(in_udp, 5.0), nullptr); }

private:
    void on_sync(const Kova::sender_sync_model_t&, const double&, const double&, const void* const pin_buffer,
                 const Kova::pksize_t in_size) override {
        m_tally.arrive(pin_buffer, in_size);
        sleep_ms(m_ms);
    }
    void on_disconnected() override { m_tally.disconnected(); }
    receive_tally& m_tally;
    double m_ms;
};

// in_count subscribers (proxy k of stub k modulo in_stubs), each subscribed once its stub is
// seen and again, by a keeper thread, whenever its subscription has ended.
template <typename sub_t>
int run_subscribers(Kova::domain_t in_domain, const char* in_ip, const std::vector<Kova::object_id_t>& in_stubs,
                    bool in_udp, unsigned in_count, double in_ms) {
    Kova::initialize();
    std::vector<std::unique_ptr<receive_tally>> tallies;
    std::vector<std::unique_ptr<sub_t>> subs;
    // No stubs fails before the loop, which would otherwise take k modulo zero.
    std::string failed = in_stubs.empty() ? "no stub" : "";
    for (unsigned k = 0; failed.empty() && k < in_count; ++k) {
        tallies.emplace_back(new receive_tally);
        // Each tally is made before the proxy that holds a reference to it; unique_ptr keeps its
        // address fixed as the vector grows.
        subs.emplace_back(new sub_t(*tallies.back(), in_ms));
        // Proxies go round the stubs, e.g. with 3 stubs and 7 proxies, proxies 0, 3 and 6 use stub
        // 0.
        Kova::kova_err_t e = subs.back()->create(in_domain, inet_addr(in_ip), in_stubs[k % in_stubs.size()]);
        if (e != Kova::c_kova_success) failed = "create " + hex(e);
        if (failed.empty() && !wait_live(*subs.back(), 20.0)) failed = "stub not seen";
        // A busy stub process refuses a connect: tried again, as an application would.
        for (int i = 0; failed.empty() && (e = subs.back()->subscribe(in_udp)) != Kova::c_kova_success; ++i) {
            // At most 21 attempts 100 ms apart: the failure at i == 20 sets failed, which ends the
            // loop after one more sleep.
            if (i == 20) failed = "connect " + hex(e);
            sleep_ms(100);
        }
    }
    const bool ok = failed.empty();
    std::atomic<bool> stop{false};
    // The keeper is started even when setup failed; it then leaves at once, so the join below
    // holds in both cases.
    std::thread keeper([&] {
        while (ok && !stop) {
            for (size_t k = 0; k < subs.size() && !stop; ++k)
                if (subs[k]->is_live() && !subs[k]->is_connected() && subs[k]->subscribe(in_udp) == Kova::c_kova_success)
                    tallies[k]->subscribed_again();
            sleep_ms(100);
        }
    });
    if (ok)
        serve([&] { return receive_tally::state(tallies); },
              [](const std::string& in_cmd, std::istringstream&) { say("unknown " + in_cmd); });
    else
        say("subscribe failed: " + failed);
    // The keeper must be stopped and joined before subs is cleared, since it reads subs and
    // tallies; the proxies are destroyed before Kova::finalize.
    stop = true;
    keeper.join();
    subs.clear();
    Kova::finalize();
    return ok ? 0 : 1;
}

class command_stub : public Kova::kova_object_command {
public:
    command_stub(receive_tally& in_tally, double in_ms) : kova_object_command(c_code), m_tally(in_tally), m_ms(in_ms) {}
    ~command_stub() override { destroy(); }

private:
    void on_sync(const Kova::client_addr_t&, const Kova::sender_sync_model_t&, const double&, const double&,
                 const void* pin_buffer, Kova::pksize_t in_size) override {
        m_tally.arrive(pin_buffer, in_size);
        sleep_ms(m_ms);
    }
    // A client's shutdown is counted as a disconnect in the tally.
    void on_shutdown(const Kova::client_addr_t&) override { m_tally.disconnected(); }
    receive_tally& m_tally;
    double m_ms;
};

int run_command_stub(Kova::domain_t in_domain, Kova::object_id_t in_stub, double in_ms) {
    Kova::initialize();
    // One tally in a vector, so the receivers' shared state line serves the command stub as well.
    std::vector<std::unique_ptr<receive_tally>> tallies;
    tallies.emplace_back(new receive_tally);
    int status = 0;
    {
        // The stub sits in an inner scope, so its destructor runs before Kova::finalize.
        command_stub stub(*tallies[0], in_ms);
        if (stub.create(in_domain, in_stub) != Kova::c_kova_success) {
            say("create failed");
            status = 1;
        } else {
            serve([&] { return receive_tally::state(tallies); },
                  [](const std::string& in_cmd, std::istringstream&) { say("unknown " + in_cmd); });
        }
    }
    Kova::finalize();
    return status;
}

}  // namespace

// The calls and the churn (flow_churn.cpp).
int run_call_role(int argc, char** argv);

int run_role(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    // Arguments past argc read as "0", e.g. a missing size gives a payload of 0 bytes.
    const auto arg = [&](int i) { return i < argc ? argv[i] : "0"; };
    const auto domain = static_cast<Kova::domain_t>(std::atoi(arg(2)));
    if (role == "--event-stub")
        return run_publisher<event_stub>([&](event_stub& s) { return s.create(domain, id_list(arg(3)).at(0)); },
                                         std::strtoul(arg(4), nullptr, 10),
                                         [](event_stub& s, const void* p, Kova::pksize_t n) { return s.event(p, n); });
    if (role == "--info-stub")
        return run_publisher<info_stub>([&](info_stub& s) { return s.create(domain, id_list(arg(3)).at(0)); },
                                        std::strtoul(arg(4), nullptr, 10),
                                        [](info_stub& s, const void* p, Kova::pksize_t n) { return s.write(p, n); });
    // A poster must find its stub, connect and set its model before it can write; a stub not seen
    // within the wait is reported as a local timeout.
    if (role == "--cmd-poster") {
        const bool udp = std::atoi(arg(5)) != 0;
        return run_publisher<poster>(
            [&](poster& p) {
                Kova::kova_err_t e = p.create(domain, inet_addr(arg(3)), id_list(arg(4)).at(0));
                if (e == Kova::c_kova_success && !wait_live(p, 20.0)) e = Kova::c_kova_err_local_timeout;
                if (e == Kova::c_kova_success) e = p.async_connect_return(p.async_connect(5.0), nullptr);
                // The model is set only after a successful connect; udp comes from arg 5 and the
                // payload size from arg 6.
                if (e == Kova::c_kova_success) p.set_sync_model(udp, Kova::c_sender_sync_model_on_post, 0);
                return e;
            },
            std::strtoul(arg(6), nullptr, 10), [](poster& p, const void* d, Kova::pksize_t n) { return p.write(d, n); });
    }
    if (role == "--event-subs")
        return run_subscribers<event_sub>(domain, arg(3), id_list(arg(4)), false,
                                          static_cast<unsigned>(std::atoi(arg(5))), std::atof(arg(6)));
    if (role == "--info-subs")
        return run_subscribers<info_sub>(domain, arg(3), id_list(arg(4)), std::atoi(arg(5)) != 0,
                                         static_cast<unsigned>(std::atoi(arg(6))), std::atof(arg(7)));
    // The command stub takes the first id of the list alone, like the publishers.
    if (role == "--cmd-stub") return run_command_stub(domain, id_list(arg(3)).at(0), std::atof(arg(4)));
    // Every other role, unknown ones included, goes to the calls and the churn.
    return run_call_role(argc, argv);
}

}  // namespace flow
