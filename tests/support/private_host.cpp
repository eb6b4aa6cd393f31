/*
 * Builds a private host from two Linux namespaces held by one keeper process. available tests for
 * root, the util-linux and iproute2 tools, and a trial unshare. start runs the keeper under
 * unshare: it mounts a tmpfs on /dev/shm, brings loopback up, prints "ready", then blocks reading
 * its input, so the namespaces last as long as the keeper does. spawn and run enter the keeper's
 * namespaces with nsenter, using its pid. processes finds the host's members by their /proc
 * network-namespace link, and stop kills them. The shm helpers reach the private /dev/shm from
 * outside through /proc/<keeper>/root.
 */
#include "private_host.h"

#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kova_test {

namespace {

// Gives the "net:[inode]" text of a process's namespace link, or "" once the process is gone, so a
// vanished pid never matches a host. The buffer is read one short so the terminator always fits.
std::string net_ns_of(pid_t in_pid) {
    char buf[128];
    std::string link = "/proc/" + std::to_string(in_pid) + "/ns/net";
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = 0;
    return buf;
}

bool exists(const std::string& in_path) { return access(in_path.c_str(), F_OK) == 0; }

// The first executable match in these directories wins; "" tells callers that the tool is missing.
std::string find_tool(const char* in_name) {
    for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/"}) {
        std::string p = std::string(dir) + in_name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

}  // namespace

// The checks go from cheap to costly (root, then the tools, then a real trial unshare). The first
// one that fails sets the reason, and an empty reason means available.
bool private_host::available(std::string* pout_why) {
    std::string why;
    if (geteuid() != 0)
        why = "private hosts need root (network and mount namespaces)";
    else if (find_tool("unshare").empty() || find_tool("nsenter").empty() || find_tool("ip").empty())
        why = "private hosts need unshare, nsenter (util-linux) and ip (iproute2)";
    else if (run_probe({find_tool("unshare"), "--net", "--mount", "true"}) != 0)
        // Where only making the mounts private fails, "/" is no mount point (a chroot into a
        // plain directory): a private /dev/shm would then show on the real host as well.
        why = run_probe({find_tool("unshare"), "--net", "--mount", "--propagation", "unchanged", "true"}) == 0
                  ? "the root directory is not a mount point (a chroot into a plain directory?), so a private "
                    "host cannot keep its mounts to itself: bind-mount that directory onto itself first"
                  : "this machine refuses new network or mount namespaces";
    // pout_why may be null when the caller wants only the answer.
    if (pout_why) *pout_why = why;
    return why.empty();
}

// "exec cat" replaces the shell, so the tracked pid is the one holding the namespaces, and it
// lives until stop closes its input. "--propagation private" keeps the tmpfs mount off the real
// host.
bool private_host::start() {
    // The keeper owns the namespaces; it mounts the private /dev/shm and waits on its input.
    const std::string script =
        "mount -t tmpfs -o mode=1777 tmpfs /dev/shm && ip link set lo up && echo ready && exec cat >/dev/null";
    if (!m_keeper.start({find_tool("unshare"), "--net", "--mount", "--propagation", "private", "/bin/sh", "-c", script}))
        return false;
    // With no "ready" within 10 s, the mount or the loopback setup failed; stop removes the
    // half-made keeper.
    if (!m_keeper.wait_for_line("ready", 10.0)) {
        stop();
        return false;
    }
    // processes compares against this id; an empty one makes start report failure.
    m_net_ns = net_ns_of(m_keeper.pid());
    return !m_net_ns.empty();
}

// Entries such as "self" leave strtol's end pointer on a letter and are skipped. The keeper is
// left out so that stop can end it last.
std::vector<pid_t> private_host::processes() const {
    std::vector<pid_t> out;
    if (m_net_ns.empty()) return out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end;
        long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == m_keeper.pid()) continue;
        if (net_ns_of(static_cast<pid_t>(pid)) == m_net_ns) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

// Returns at once for a host that was never started. Each round rescans, because a process killed
// in one round may have started others. The loop runs at most 50 rounds, 10 ms apart (about half a
// second). The reset at the end lets start be called again.
void private_host::stop() {
    if (m_keeper.pid() <= 0) return;
    // Kill until nothing is left: programs may start others (a service starts centers).
    for (int round = 0; round < 50; ++round) {
        std::vector<pid_t> left = processes();
        if (left.empty()) break;
        for (pid_t p : left) ::kill(p, SIGKILL);
        usleep(10000);
    }
    m_keeper.close_input();
    m_keeper.kill_now(SIGKILL);
    m_keeper.wait(5.0);
    m_keeper = child_process();
    m_net_ns.clear();
}

// "-n -m" take the keeper's network and mount namespaces, and "--root" without a value takes its
// root. "--" stops nsenter from reading the program's own options.
child_process private_host::spawn(const std::vector<std::string>& in_argv, const std::string& in_cwd) {
    std::string pid = std::to_string(m_keeper.pid());
    // Entering the mount namespace alone would put the program at the namespace's root, which
    // in a chroot is not ours: the keeper's root is entered explicitly, and the working
    // directory is resolved here, in our root, before nsenter enters anything.
    std::vector<std::string> argv{find_tool("nsenter"), "-t", pid, "-n", "-m", "--root",
                                  "--wd=" + (in_cwd.empty() ? std::string("/") : in_cwd), "--"};
    argv.insert(argv.end(), in_argv.begin(), in_argv.end());
    child_process c;
    c.start(argv);
    return c;
}

// The output is taken only after wait returns, so it holds what was printed up to the end or the
// timeout.
int private_host::run(const std::vector<std::string>& in_argv, std::string* pout_output, double in_timeout_s) {
    child_process c = spawn(in_argv);
    int st = c.wait(in_timeout_s);
    if (pout_output) *pout_output = c.output();
    return st;
}

// With an empty name this is the directory itself, ending in "/", which shm_names relies on when
// it appends entry names.
std::string private_host::shm_path(const std::string& in_name) const {
    return "/proc/" + std::to_string(m_keeper.pid()) + "/root/dev/shm/" + in_name;
}

// Dot entries, "." and ".." among them, are skipped. A file removed between readdir and stat is
// simply left out.
std::map<unsigned long, std::string> private_host::shm_names() const {
    std::map<unsigned long, std::string> out;
    const std::string dir = shm_path("");
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            struct stat st {};
            if (e->d_name[0] != '.' && stat((dir + e->d_name).c_str(), &st) == 0) out[st.st_ino] = e->d_name;
        }
        closedir(d);
    }
    return out;
}

bool private_host::wait_for_shm(const std::string& in_name, double in_timeout_s) const {
    std::string p = shm_path(in_name);
    return wait_until([&] { return exists(p); }, in_timeout_s);
}

bool private_host::wait_for_shm_gone(const std::string& in_name, double in_timeout_s) const {
    std::string p = shm_path(in_name);
    return wait_until([&] { return !exists(p); }, in_timeout_s);
}

// The tag is the pid mod 100000 plus a counter for the whole process, so parallel test processes
// and repeated calls get distinct names. For pid 1234567 on the third call it is "34567x2", giving
// "kva34567x2", ten characters, within the kernel's 15-character limit. The pair is made here and
// then moved into each host by keeper pid. Each end is addressed from inside its host.
bool join_hosts(private_host& in_a, private_host& in_b, const std::string& in_ip_a, const std::string& in_ip_b) {
    static std::atomic<int> counter{0};
    std::string tag = std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    std::string va = "kva" + tag, vb = "kvb" + tag;  // interface names stay under 16 bytes
    std::string ip = find_tool("ip");
    if (run_probe({ip, "link", "add", va, "type", "veth", "peer", "name", vb}) != 0) return false;
    if (run_probe({ip, "link", "set", va, "netns", std::to_string(in_a.keeper())}) != 0) return false;
    if (run_probe({ip, "link", "set", vb, "netns", std::to_string(in_b.keeper())}) != 0) return false;
    auto setup = [&](private_host& h, const std::string& dev, const std::string& addr) {
        return h.run({ip, "addr", "add", addr + "/24", "dev", dev}) == 0 && h.run({ip, "link", "set", dev, "up"}) == 0;
    };
    return setup(in_a, va, in_ip_a) && setup(in_b, vb, in_ip_b);
}

// The sed removes the "N: " prefix and any "@peer" suffix, since veth links list as "name@ifN".
// The first non-loopback link becomes the default route.
bool add_default_route(private_host& in_host) {
    return in_host.run({"/bin/sh", "-c", "ip route add default dev $(ip -o link | grep -v LOOPBACK | "
                                         "sed -n 's/^[0-9]*: \\([^@:]*\\).*/\\1/p' | head -1)"}) == 0;
}

// Rereads the whole file on every poll, so text appended by another process is seen. A file that
// does not yet exist reads as empty and polling goes on.
bool wait_for_file_text(const std::string& in_path, const std::string& in_text, double in_timeout_s) {
    return wait_until([&] {
        std::ifstream f(in_path);
        std::string line;
        while (std::getline(f, line))
            if (line.find(in_text) != std::string::npos) return true;
        return false;
    }, in_timeout_s);
}

}  // namespace kova_test
