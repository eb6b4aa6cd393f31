// Makes a private host from inside a chroot whose root is not its mount namespace's root, and
// runs there a program that exists only inside the chroot.
// argv[1]: an empty directory, which becomes the chroot (a recursive bind of "/" with a fresh
// /tmp). Prints key=value lines; exits 77 when the chroot cannot be made here.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "private_host.h"
#include "test_process.h"

namespace {

// Makes in_dir the root of a mount namespace of our own (so that none of these mounts reaches
// the real host): "/" bound there whole, with a fresh /tmp. Returns what failed, or null.
const char* enter_chroot(const std::string& in_dir) {
    if (unshare(CLONE_NEWNS) != 0) return "unshare";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
    if (mount("/", in_dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return "bind";
    if (mount("tmpfs", (in_dir + "/tmp").c_str(), "tmpfs", 0, "mode=1777") != 0) return "tmpfs";
    if (chroot(in_dir.c_str()) != 0 || chdir("/") != 0) return "chroot";
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string why;
    if (const char* failed = enter_chroot(argv[1]))
        why = failed;
    else
        kova_test::private_host::available(&why);
    if (!why.empty()) {
        std::printf("skip=%s\n", why.c_str());
        return 77;
    }

    // Only inside the chroot: a program the namespace's own root does not have.
    const std::string program = "/tmp/" + kova_test::unique_name("chroot_only") + ".sh";
    {
        std::ofstream(program) << "#!/bin/sh\necho \"inside in $(pwd)\"\n";
    }
    chmod(program.c_str(), 0755);

    kova_test::private_host host;
    if (!host.start()) {
        std::printf("started=no\n");
        return 1;
    }
    std::string out;
    const int status = host.run({program}, &out);
    std::printf("status=%d\noutput=%s", status, out.c_str());
    // The host's /dev/shm, as seen from here through its keeper.
    const std::string probe = kova_test::unique_name("chroot_shm");
    const bool shm = host.run({"/bin/sh", "-c", "echo x > /dev/shm/" + probe}) == 0 && host.wait_for_shm(probe, 2.0);
    std::printf("shm=%s\n", shm ? "yes" : "no");
    std::fflush(stdout);
    return 0;
}
