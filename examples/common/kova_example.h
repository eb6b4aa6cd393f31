// What the example programs share: argument parsing, printing addresses and results, and
// the stubs' life: start the SDK, create, serve until SIGINT, SIGTERM or the end of standard
// input, destroy, stop the SDK.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <initializer_list>
#include <mutex>
#include <thread>
#include <vector>

#include <Kova/kova.h>

namespace kova_example {

// Defaults of every example: the domain (also the center's port), the stub's id and host.
constexpr Kova::domain_t c_domain = 7100;
constexpr Kova::object_id_t c_call_stub_id = 100;
constexpr Kova::object_id_t c_signal_stub_id = 101;
constexpr Kova::object_id_t c_event_stub_id = 102;
constexpr Kova::object_id_t c_broadcast_stub_id = 103;
constexpr Kova::object_id_t c_command_stub_id = 104;
constexpr Kova::object_id_t c_information_stub_id = 105;
constexpr Kova::msg_code_t c_call_code = 1;
constexpr Kova::msg_code_t c_signal_code = 2;
constexpr Kova::msg_code_t c_event_code = 3;
constexpr Kova::msg_code_t c_broadcast_code = 4;
constexpr Kova::msg_code_t c_command_code = 5;
constexpr Kova::msg_code_t c_information_code = 6;
constexpr const char* c_host = "127.0.0.1";

// argv[in_index] as a number in [0, in_max], or in_default when it is not given.
inline unsigned long number_arg(int argc, char** argv, int in_index, unsigned long in_default, unsigned long in_max) {
    if (argc <= in_index) return in_default;
    char* end = nullptr;
    const unsigned long v = std::strtoul(argv[in_index], &end, 0);
    if (end == argv[in_index] || *end || v > in_max) {
        std::fprintf(stderr, "not a number up to %lu: %s\n", in_max, argv[in_index]);
        std::exit(2);
    }
    return v;
}

// An IPv4 address in dotted form, as the SDK takes it (network byte order).
inline Kova::ip_t ip_arg(int argc, char** argv, int in_index) {
    const char* text = argc > in_index ? argv[in_index] : c_host;
    in_addr a{};
    if (inet_pton(AF_INET, text, &a) != 1) {
        std::fprintf(stderr, "not an IPv4 address: %s\n", text);
        std::exit(2);
    }
    return a.s_addr;
}

inline std::string client_text(Kova::client_addr_t const& in_client) {
    char ip[INET_ADDRSTRLEN] = "?";
    in_addr a{};
    a.s_addr = in_client.node_addr.ip;
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    return std::string(ip) + " domain " + std::to_string(in_client.node_addr.port) + " object " +
           std::to_string(in_client.obj_id);
}

// What a result code means, in a few words.
inline const char* err_words(Kova::kova_err_t in_err) {
    static const struct {
        Kova::kova_err_t code;
        const char* words;
    } c_words[] = {
        {Kova::c_kova_success, "success"},
        {Kova::c_kova_err_unknown, "unknown error"},
        {Kova::c_kova_err_object_is_not_exist, "no such object"},
        {Kova::c_kova_err_not_support_code, "code not served"},
        {Kova::c_kova_err_object_is_busy, "object busy"},
        {Kova::c_kova_err_busy_node, "receiver busy"},
        {Kova::c_kova_err_not_implement, "not implemented"},
        {Kova::c_kova_err_reconnection, "connection renewed"},
        {Kova::c_kova_err_too_big_size_call, "call too big"},
        {Kova::c_kova_err_remote_timeout, "time ran out on the way"},
        {Kova::c_kova_err_empty_memory_node, "no packet memory at the receiver"},
        {Kova::c_kova_err_reject_by_qos, "refused by QoS"},
        {Kova::c_kova_err_local_timeout, "no answer in time"},
        {Kova::c_kova_err_not_connected_tcp, "not connected over TCP"},
        {Kova::c_kova_err_boundout_buffer, "buffer too small"},
        {Kova::c_kova_err_not_exist_node, "no such host"},
        {Kova::c_kova_err_busy_localhost, "center pipe full"},
        {Kova::c_kova_err_too_big_size, "too big"},
        {Kova::c_kova_err_object_shutdown, "object ended"},
        {Kova::c_kova_err_center_shutdown, "no center for the domain"},
        {Kova::c_kova_err_center_busy, "center busy"},
        {Kova::c_kova_err_is_not_created, "object not created"},
        {Kova::c_kova_err_null_return_object, "no return object"},
        {Kova::c_kova_err_already_connected, "already connected"},
        {Kova::c_kova_err_null_object_id, "no object id"},
        {Kova::c_kova_err_already_created, "already created"},
        {Kova::c_kova_err_disconnected_tcp, "TCP connection lost"},
        {Kova::c_kova_err_durty_memory, "packet memory damaged"},
        {Kova::c_kova_err_already_lock, "already locked"},
        {Kova::c_kova_err_dont_get, "not obtained"},
        {Kova::c_kova_err_empty_kova_memory, "no packet memory left"},
        {Kova::c_kova_err_empty_process_memory, "no process memory left"},
        {Kova::c_kova_err_not_exist_sync_data, "no value yet"},
        {Kova::c_kova_err_empty_history, "history empty"},
        {Kova::c_kova_err_null_ip, "no address"},
        {Kova::c_kova_err_unknown_path, "unknown path"},
        {Kova::c_kova_err_all_id_is_used, "every object id in use"},
        {Kova::c_kova_err_already_used_id, "object id in use on this host"},
        {Kova::c_kova_err_not_initailize, "SDK not started"},
    };
    for (const auto& w : c_words)
        if (w.code == in_err) return w.words;
    return "unknown code";
}

// A result as "0x40000008 (center busy)".
inline std::string err_text(Kova::kova_err_t in_err) {
    char buf[80];
    std::snprintf(buf, sizeof buf, "0x%08X (%s)", static_cast<unsigned>(in_err), err_words(in_err));
    return buf;
}

// Blocks SIGINT and SIGTERM in this thread and every thread it starts from now on, so
// that they reach the waits below instead of the SDK's handler. Call before Kova::initialize.
inline sigset_t block_end_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Waits until SIGINT or SIGTERM arrives (returns its number), one of in_fds is readable
// (returns 0 and stores which in *pout_ready) or in_timeout_ms pass (returns -1; a negative
// time-out waits without end).
inline int wait_signal_or(sigset_t const& in_set, std::initializer_list<int> in_fds, int in_timeout_ms = -1,
                          int* pout_ready = nullptr) {
    const int sfd = signalfd(-1, &in_set, SFD_CLOEXEC);
    std::vector<pollfd> fds{{sfd, POLLIN, 0}};
    for (int fd : in_fds) fds.push_back({fd, POLLIN, 0});
    int result = 0;
    for (;;) {
        const int n = poll(fds.data(), fds.size(), in_timeout_ms);
        if (n == 0) {
            result = -1;
            break;
        }
        if (n < 0) continue;
        signalfd_siginfo si{};
        if ((fds[0].revents & POLLIN) && read(sfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
            result = static_cast<int>(si.ssi_signo);
            break;
        }
        const auto ready = std::find_if(fds.begin() + 1, fds.end(), [](pollfd const& f) { return f.revents != 0; });
        if (ready != fds.end()) {
            if (pout_ready) *pout_ready = ready->fd;
            break;
        }
    }
    close(sfd);
    return result;
}

// Kova::initialize waits for the service without end. It runs on a thread of its own, which
// passes the blocked signals on to the SDK's threads, so that an end signal meanwhile still
// ends the program.
inline void start_sdk(sigset_t const& in_set) {
    const int started = eventfd(0, EFD_CLOEXEC);
    std::thread starter([started] {
        Kova::initialize();
        const std::uint64_t one = 1;
        if (write(started, &one, sizeof one) != static_cast<ssize_t>(sizeof one)) std::_Exit(1);
    });
    int signal_number = wait_signal_or(in_set, {started}, 500);
    if (signal_number < 0) {
        std::printf("waiting for the service (Kova_General_Service) on this host\n");
        std::fflush(stdout);
        signal_number = wait_signal_or(in_set, {started});
    }
    if (signal_number > 0) {
        std::printf("stopping on signal %d before the service was found\n", signal_number);
        std::fflush(stdout);
        std::_Exit(1);  // the starter still waits
    }
    starter.join();
    close(started);
}

// Returns when SIGINT or SIGTERM arrives, standard input ends, or in_done_fd (when given)
// becomes readable; says which, but for the last.
inline void wait_for_end(sigset_t const& in_set, int in_done_fd = -1) {
    for (;;) {
        int ready = -1;
        if (const int signal_number = wait_signal_or(in_set, {STDIN_FILENO, in_done_fd}, -1, &ready)) {
            std::printf("stopping on signal %d\n", signal_number);
            break;
        }
        if (ready == in_done_fd) break;
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) {  // lines typed are ignored
            std::printf("stopping: standard input closed\n");
            break;
        }
    }
    std::fflush(stdout);
}

// The SDK's signal handler finalises and returns, and Kova::initialize waits for the service
// without end; these hooks, which the handler runs first, end a client at once instead.
inline void end_client_on_signals() {
    Kova::sigint_func_ = Kova::sigter_func_ = [](int in_signal) { std::_Exit(128 + in_signal); };
}

// A stub's on_shutdown line: "<in_label>: <client>, <why>", why being get_last_error(), 0 when
// the client ended its side itself.
inline void print_shutdown(const char* in_label, Kova::client_addr_t const& in_client) {
    const Kova::kova_err_t why = Kova::get_last_error();
    std::printf("%s: %s, %s\n", in_label, client_text(in_client).c_str(),
                why == Kova::c_kova_success ? "0x00000000 (the client ended it)" : err_text(why).c_str());
    std::fflush(stdout);
}

inline void print_cancel(const char* in_kind, Kova::client_addr_t const& in_client, Kova::kova_err_t in_error) {
    std::printf("%s cancelled by %s: %s\n", in_kind, client_text(in_client).c_str(), err_text(in_error).c_str());
    std::fflush(stdout);
}

// A subscriber's state, set from its callbacks on listener threads and waited for by main:
// whether the stub is known, how many deliveries came, whether the stub ended the subscription.
class subscription {
public:
    void live() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live = true;
        m_cv.notify_all();
    }
    // Counts a delivery; in_print gets its number and prints under the lock, so that the
    // lines keep the order of the count.
    template <typename print_t>
    void arrived(print_t in_print) {
        std::lock_guard<std::mutex> lock(m_mutex);
        in_print(++m_count);
        std::fflush(stdout);
        m_cv.notify_all();
    }
    void ended() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::printf("the stub ended the subscription\n");
        std::fflush(stdout);
        m_ended = true;
        m_cv.notify_all();
    }

    bool wait_live(double in_seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::duration<double>(in_seconds), [this] { return m_live; });
    }
    // Waits until in_count deliveries have come, the subscription ended or in_seconds passed
    // without a delivery; true for the first.
    bool wait_count(unsigned long in_count, double in_seconds) {
        std::unique_lock<std::mutex> lock(m_mutex);
        unsigned long seen = m_count;
        while (m_count < in_count && !m_ended) {
            if (!m_cv.wait_for(lock, std::chrono::duration<double>(in_seconds),
                               [&] { return m_count != seen || m_ended; }))
                return false;
            seen = m_count;
        }
        return m_count >= in_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_live = false;
    bool m_ended = false;
    unsigned long m_count = 0;
};

// The clients' command line: [domain] [stub host] [stub id] [text] [count], or without the
// text (in_text null) [domain] [stub host] [stub id] [count].
struct client_args {
    Kova::domain_t domain;
    Kova::ip_t host;
    const char* host_text;
    Kova::object_id_t stub_id;
    const char* text;
    unsigned long count;
};

inline client_args parse_client_args(int argc, char** argv, Kova::object_id_t in_stub_id, const char* in_text,
                                     unsigned long in_count = 3) {
    client_args a;
    a.domain = static_cast<Kova::domain_t>(number_arg(argc, argv, 1, c_domain, 0xFFFF));
    a.host = ip_arg(argc, argv, 2);
    a.host_text = argc > 2 ? argv[2] : c_host;
    a.stub_id = static_cast<Kova::object_id_t>(number_arg(argc, argv, 3, in_stub_id, 0x7FFF));
    a.text = in_text && argc > 4 ? argv[4] : in_text;
    a.count = number_arg(argc, argv, in_text ? 5 : 4, in_count, 1000000);
    return a;
}

// A subscribing client's whole life: start the SDK, create a listener_t (a proxy with a
// subscription state()), wait for its stub, subscribe through in_connect (which starts the
// connect and returns its return object), wait for in_args.count deliveries, end the
// subscription, destroy, stop the SDK. in_way is told after "subscribed" (as " over UDP").
template <typename listener_t, typename connect_t>
int run_subscriber(client_args const& in_args, const char* in_kind, std::string const& in_way, connect_t in_connect) {
    end_client_on_signals();
    Kova::initialize();  // waits for the service
    int status = 0;
    {
        listener_t listener;
        const Kova::kova_err_t err = listener.create(in_args.domain, in_args.host, in_args.stub_id);
        if (err != Kova::c_kova_success) {
            std::printf("create failed: %s\n", err_text(err).c_str());
            status = 1;
        } else if (!listener.state().wait_live(10.0)) {
            std::printf("no %s stub %u in domain %u on %s\n", in_kind, in_args.stub_id, in_args.domain,
                        in_args.host_text);
            status = 1;
        }
        if (status == 0) {
            // The stub's on_connect decides; in_connect says how long its answer is waited for.
            double seconds = 0;
            const Kova::kova_err_t result = listener.async_connect_return(in_connect(listener), &seconds);
            if (result != Kova::c_kova_success) {
                std::printf("subscription refused: %s\n", err_text(result).c_str());
                status = 1;
            } else {
                std::printf("subscribed%s in %.0f us\n", in_way.c_str(), seconds * 1e6);
                std::fflush(stdout);
                if (!listener.state().wait_count(in_args.count, 2.0)) status = 1;
                listener.shutdown();  // the stub's on_shutdown hears it with 0
            }
        }
        listener.destroy();
    }
    Kova::finalize();
    return status;
}

// Publishes "<prefix> <n>" five times a second through in_send (true when it went out, which
// counts it) on a thread of its own, from construction to destruction. As a stub's member it
// is destroyed, and its thread joined, before the stub object goes; sends before the stub's
// create are refused and not counted.
class numbered_publisher {
public:
    template <typename send_t>
    numbered_publisher(std::string in_prefix, send_t in_send)
        : m_thread([this, in_prefix, in_send] {
              unsigned long n = 0;
              while (!m_stop) {
                  if (in_send(in_prefix + " " + std::to_string(n + 1))) ++n;
                  std::this_thread::sleep_for(std::chrono::milliseconds(200));
              }
          }) {}
    ~numbered_publisher() {
        m_stop = true;
        m_thread.join();
    }
    numbered_publisher(numbered_publisher const&) = delete;
    numbered_publisher& operator=(numbered_publisher const&) = delete;

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// A stub's whole life, with the command line [domain] [stub id].
template <typename stub_t>
int serve(int argc, char** argv, const char* in_kind, Kova::msg_code_t in_code, Kova::object_id_t in_default_id) {
    const auto domain = static_cast<Kova::domain_t>(number_arg(argc, argv, 1, c_domain, 0xFFFF));
    const auto id = static_cast<Kova::object_id_t>(number_arg(argc, argv, 2, in_default_id, 0x7FFF));
    const sigset_t end_signals = block_end_signals();
    start_sdk(end_signals);
    int status = 0;
    {
        stub_t stub;
        const Kova::kova_err_t err = stub.create(domain, id);  // the SDK starts the domain's center if needed
        if (err != Kova::c_kova_success) {
            std::printf("create failed: %s\n", err_text(err).c_str());
            status = 1;
        } else {
            std::printf("%s stub %u serving code %u in domain %u\n", in_kind, stub.get_object_id(), in_code, domain);
            std::fflush(stdout);
            wait_for_end(end_signals);
            stub.destroy();
        }
    }
    Kova::finalize();
    return status;
}

}  // namespace kova_example
