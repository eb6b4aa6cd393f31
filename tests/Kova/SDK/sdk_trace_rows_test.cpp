// The log rows of one scripted run of calls, signals and a broadcast between real application
// processes through the real service and center (LOG=yes), and the packet memory's counters at
// its end, compared with what that run is known to make (tests/Kova/SDK/trace_rows.expected).
//
// Rows are normalised so that only what the run decides stays: the time stamp, the source
// lines, the packet times and the reference counts that other holders share are dropped,
// process ids become the process's role and block handles the allocation they belong to
// ("proxy#3": the third block the proxy allocated). The rows of each process keep their order
// (each application runs one listener); how the processes' rows interleave is left out, as it
// follows the machine's scheduling.
//
// KOVA_TRACE_ROWS_WRITE=<file> writes what this run made to <file> instead of comparing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sdk_end_to_end.h"

using kova_test::child_process;
using kova_test::kova_host;
using kova_test::without_time;
using call_app = kova_test::probe_app;
using kova_test::words;

namespace {

const std::string c_domain = "7650";

std::vector<std::string> lines_of(const std::string& in_text) {
    std::vector<std::string> out;
    std::istringstream in(in_text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> fields_of(const std::string& in_row) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
        const size_t comma = in_row.find(',', from);
        out.push_back(in_row.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return out;
        from = comma + 1;
    }
}

// Turns the rows of the three log files into the run's normalised picture.
class row_normaliser {
public:
    explicit row_normaliser(std::map<std::string, std::string> in_roles) : m_roles(std::move(in_roles)) {}

    // One file's rows after its header line, in the order the log thread wrote them.
    std::string file(const std::string& in_name, const std::string& in_text) {
        std::map<std::string, std::vector<std::string>> by_role;
        const std::vector<std::string> rows = lines_of(in_text);
        for (size_t i = 1; i < rows.size(); ++i) {
            std::vector<std::string> f = fields_of(rows[i]);
            if (f.size() < 5) {
                by_role["?"].push_back(rows[i]);
                continue;
            }
            const std::string role = m_roles.count(f[1]) ? m_roles[f[1]] : "other";
            f[4] = blocks(role, f[2], f[4]);
            std::string row = f[2] + "," + without_line(f[3]) + "," + f[4];
            // Packet rows: the times, and the header's limit that relays charge, are the machine's.
            for (size_t k = 5; k < f.size(); ++k) {
                const bool timing = k == 5 || k == 6 || k == 16 || k == 17;
                row += "," + (timing ? std::string("t") : f[k]);
            }
            by_role[role].push_back(row);
        }
        std::string out = "== " + in_name + " (" + std::to_string(rows.size()) + " lines)\n";
        for (const auto& role : by_role) {
            out += "-- " + role.first + "\n";
            for (const std::string& row : role.second) out += row + "\n";
        }
        return out;
    }

private:
    static std::string without_line(const std::string& in_doc) {
        const size_t dash = in_doc.rfind(" - ");
        return dash == std::string::npos ? in_doc : in_doc.substr(0, dash);
    }

    // The handle in a trace text, named after its allocation.
    std::string blocks(const std::string& in_role, const std::string& in_kind, const std::string& in_text) {
        static const char* const c_forms[] = {"alloc header ", "alloc data - ", "free header - ", "free data - ",
                                              "free mm - ", "add ref - "};
        if (in_kind != "A" && in_kind != "F") return in_text;
        for (const char* form : c_forms) {
            const std::string prefix = form;
            if (in_text.compare(0, prefix.size(), prefix) != 0) continue;
            const size_t end = in_text.find(' ', prefix.size());
            const std::string handle = in_text.substr(prefix.size(), end == std::string::npos ? end : end - prefix.size());
            const std::string rest = end == std::string::npos ? "" : in_text.substr(end);
            if (handle == "0") return in_text;
            if (in_kind == "A") m_names[handle] = in_role + "#" + std::to_string(++m_allocations[in_role]);
            const auto named = m_names.find(handle);
            // A count that other holders share depends on who let go first.
            return prefix + (named == m_names.end() ? "unknown" : named->second) +
                   (rest.rfind(" ref ", 0) == 0 ? " ref n" : rest);
        }
        return in_text;
    }

    std::map<std::string, std::string> m_roles;  // pid -> role
    std::map<std::string, std::string> m_names;  // handle -> allocation
    std::map<std::string, unsigned> m_allocations;
};

std::string expected_path() { return std::string(KOVA_SOURCE_DIR) + "/tests/Kova/SDK/trace_rows.expected"; }

// The picture without the sections whose heading begins with in_heading.
std::string without_sections(const std::string& in_picture, const std::string& in_heading) {
    std::string out;
    bool skipping = false;
    for (const std::string& line : lines_of(in_picture)) {
        if (line.rfind("== ", 0) == 0) skipping = line.rfind(in_heading, 0) == 0;
        if (!skipping) out += line + "\n";
    }
    return out;
}

class trace_rows : public testing::Test {
protected:
    // in_log: the service's LOG setting.
    void start(const std::string& in_log) {
        host.reset(new kova_host("MEMSIZE=16777216\nLOG=" + in_log + "\nCOMMAND_LOG=yes\nINFORMATION_LOG=yes\n"));
        ASSERT_TRUE(host->start());
        ASSERT_TRUE(host->open_memory(memory));
    }
    // "<resets> <remain> <alloc_count> <refer_count>"
    std::string counts() {
        const std::string answer = kova_test::ask(memory, "counts");
        return answer.size() > 7 ? answer.substr(7) : answer;
    }
    std::unique_ptr<call_app> start_app(std::string* pout_pid) {
        std::unique_ptr<call_app> app(new call_app(host->host(), "probe_call_app"));
        const std::vector<std::string> w = words(app->wait("pid "));
        if (w.size() == 2) *pout_pid = w[1];
        // One listener: a process's rows come in the order its packets came.
        return app->init(1) ? std::move(app) : nullptr;
    }
    std::string request(call_app& in_app, const std::string& in_line) {
        const std::vector<std::string> w = words(in_line);
        const size_t from = in_app.mark();
        in_app.send(in_line);
        return without_time(in_app.wait(w[0] + " " + w[2] + " ", 20.0, from));
    }
    // The script's calls, signals and broadcast, through proxies p (of stub 5) and gone (of no stub).
    void requests(call_app& in_stub, call_app& in_proxy) {
        EXPECT_EQ("call c1 0x0 5 olleh", request(in_proxy, "call p c1 5 hello 64"));
        EXPECT_EQ("call c2 0x0 0 -", request(in_proxy, "call p c2 5 - 64"));
        EXPECT_EQ("call c3 0x40000002 5 -", request(in_proxy, "call p c3 5 hello 3"));
        EXPECT_EQ("signal g1 0x0", request(in_proxy, "signal p g1 5 ping"));
        EXPECT_EQ("signal g2 0x0", request(in_proxy, "signal p g2 5 -"));
        // The stub's listener releases the signal after answering it; the broadcast comes after.
        EXPECT_EQ("quiet", in_stub.command("quiet"));
        EXPECT_EQ("broadcast b 0x0", in_stub.command("broadcast b 127.0.0.1 news"));
        // The proxy's process has no receiver of it: its listener releases it, before the next request.
        EXPECT_TRUE(kova_test::drain_host(memory, {&in_proxy}));
        // No stub 9: the center answers.
        EXPECT_EQ("call c5 0x2 64 -", request(in_proxy, "call gone c5 5 abc 64"));
        EXPECT_EQ("destroy gone 0x0", in_proxy.command("destroy gone"));
    }
    // The run's normalised picture: the files' rows, the counters once they are in_counts (or
    // what they are after in_wait_s), and the last rows once the applications have ended.
    std::string run_script(const std::string& in_counts, double in_wait_s) {
        std::string stub_pid, proxy_pid;
        std::unique_ptr<call_app> stub = start_app(&stub_pid);
        EXPECT_TRUE(stub);
        if (!stub) return "";
        EXPECT_EQ("stub s 0x0 5", stub->command("stub s " + c_domain + " 5 258 64 259"));
        EXPECT_EQ("bcast b ok", stub->command("bcast b s 260"));
        std::unique_ptr<call_app> proxy = start_app(&proxy_pid);
        EXPECT_TRUE(proxy);
        if (!proxy) return "";
        EXPECT_EQ(0u, proxy->command("proxy p " + c_domain + " 127.0.0.1 5 258 259").rfind("proxy p 0x0 ", 0));
        // A callback prints before its packet is released: "quiet" waits for the release, so
        // that the next request's rows come after it.
        EXPECT_EQ("on_object_create p", proxy->wait("on_object_create p"));
        EXPECT_EQ("quiet", proxy->command("quiet"));
        const pid_t center = host->center();
        EXPECT_EQ(0u, proxy->command("proxy gone " + c_domain + " 127.0.0.1 9 258 259").rfind("proxy gone 0x0 ", 0));
        EXPECT_EQ("on_connected_tcp gone", proxy->wait("on_connected_tcp gone"));
        EXPECT_EQ("quiet", proxy->command("quiet"));
        requests(*stub, *proxy);

        // Every record so far is written and its block released once the counters are those of
        // the run's end (a mismatch shows in the picture).
        std::string at_end;
        kova_test::wait_until([&] { return (at_end = counts()) == in_counts; }, in_wait_s);

        row_normaliser normalise({{std::to_string(host->service().pid()), "service"},
                                  {std::to_string(center), "center"},
                                  {stub_pid, "stub"},
                                  {proxy_pid, "proxy"}});
        std::string made;
        for (const char* f : {"object.csv", "app.csv", "log.csv"})
            if (access(host->log(f).c_str(), F_OK) == 0) made += normalise.file(f, kova_test::read_text_file(host->log(f)));
        made += "== counters: resets, remain, alloc_count, refer_count\n" + at_end + "\n";

        // The applications end; the idle center stops (its row in object.csv) and the service
        // resets the memory (its row in the rotating log). How their clean-ups interleave is the
        // machine's: only these two rows are kept.
        kova_test::finalise({stub.get(), proxy.get()});
        EXPECT_TRUE(kova_test::wait_for_file_text(host->log("object.csv"), ",K,", 10.0));
        EXPECT_TRUE(kova_test::wait_until([&] { return counts().rfind("2 ", 0) == 0; }, 10.0)) << "the reset";
        for (const char* f : {"object.csv", "log.csv"}) {
            if (access(host->log(f).c_str(), F_OK) != 0) continue;
            EXPECT_TRUE(kova_test::wait_for_file_text(host->log(f), std::string(f) == "log.csv" ? ",Z," : ",K,", 10.0));
            std::string last;
            for (const std::string& row : lines_of(kova_test::read_text_file(host->log(f))))
                if (row.find(",K,") != std::string::npos || row.find(",Z,") != std::string::npos) last += row + "\n";
            made += normalise.file(std::string(f) + ", last rows", "\n" + last);
        }
        return made;
    }

    std::unique_ptr<kova_host> host;
    child_process memory;
};

// The counters line of a picture.
std::string counts_of(const std::string& in_picture) {
    const std::vector<std::string> lines = lines_of(in_picture);
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (lines[i].rfind("== counters", 0) == 0) return lines[i + 1];
    return "";
}

TEST_F(trace_rows, a_scripted_run_makes_the_rows_and_leaves_the_counters_it_always_did) {
    REQUIRE_PRIVATE_HOSTS();
    ASSERT_NO_FATAL_FAILURE(start("yes"));
    const std::string expected = kova_test::read_text_file(expected_path());
    const char* write_to = std::getenv("KOVA_TRACE_ROWS_WRITE");
    const std::string made = run_script(counts_of(expected), write_to ? 3.0 : 10.0);
    if (write_to) {
        std::ofstream(write_to) << made;
        GTEST_SKIP() << "written to " << write_to;
    }
    EXPECT_EQ(expected, made);
}

// Without the rotating log the block traces are not sent; object.csv and app.csv get the same
// rows, and the memory ends the same.
TEST_F(trace_rows, with_log_no_the_same_run_makes_the_same_rows_of_object_and_app_csv) {
    REQUIRE_PRIVATE_HOSTS();
    ASSERT_NO_FATAL_FAILURE(start("no"));
    const std::string expected = without_sections(kova_test::read_text_file(expected_path()), "== log.csv");
    EXPECT_EQ(expected, run_script(counts_of(expected), 10.0));
    EXPECT_NE(0, access(host->log("log.csv").c_str(), F_OK));
}

}  // namespace
