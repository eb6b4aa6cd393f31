// The examples and the README's first program as a user builds them: against the installed
// package alone (the examples from the copy that the install lays out, as a project of their
// own), then run against that install's service in a private host.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "../Kova/General_Service/service_host.h"

namespace {

using kova_test::child_process;

// Runs a build command; a failure carries its output.
::testing::AssertionResult builds(const std::vector<std::string>& in_argv) {
    std::string out;
    const int status = kova_test::run_probe(in_argv, &out, 300.0);
    if (status == 0) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    for (const std::string& word : in_argv) failure << word << " ";
    return failure << ": status " << status << "\n" << out;
}

// The first block of in_language after in_heading in in_text ("" when there is none).
std::string code_block(const std::string& in_text, const std::string& in_heading, const std::string& in_language) {
    const size_t heading = in_text.find("\n" + in_heading + "\n");
    if (heading == std::string::npos) return "";
    const std::string fence = "```" + in_language + "\n";
    const size_t begin = in_text.find(fence, heading);
    const size_t end = begin == std::string::npos ? begin : in_text.find("```", begin + fence.size());
    if (end == std::string::npos) return "";
    return in_text.substr(begin + fence.size(), end - begin - fence.size());
}

class examples_installed : public ::testing::Test {
protected:
    void SetUp() override {
        if (KOVA_SANITIZED) GTEST_SKIP() << "a program built without the sanitizer cannot load the library built with it";
        REQUIRE_PRIVATE_HOSTS();
        ASSERT_EQ(system(("mkdir -p " + kova_test::shell_quoted(m_dir)).c_str()), 0);
        ASSERT_TRUE(builds({KOVA_CMAKE_COMMAND, "--install", KOVA_BUILD_DIR, "--prefix", m_prefix}));
        // A packet memory of a test's size.
        kova_test::write_text_file(m_prefix + "/etc/Kova/kova.ini", "[KOVA]\nMEMSIZE=16777216\n");
    }
    void TearDown() override {
        m_host.stop();
        if (system(("rm -rf " + kova_test::shell_quoted(m_dir)).c_str()) != 0) {
        }
    }

    // The install's own service, up in the private host.
    void start_service() {
        ASSERT_TRUE(m_host.start());
        m_service = m_host.spawn({m_prefix + "/Kova/bin/Kova_General_Service"});
        ASSERT_TRUE(m_host.wait_for_shm("kova_service_ipcpipe"));
        ASSERT_TRUE(kova_test::wait_for_file_text(m_prefix + "/var/log/Kova/log.csv", "time,pid,debug"));
    }
    // Configures and builds in_targets of the project in in_source against the install.
    ::testing::AssertionResult cmake_builds(const std::string& in_source, const std::vector<std::string>& in_targets) {
        ::testing::AssertionResult configured =
            builds({KOVA_CMAKE_COMMAND, "-S", in_source, "-B", m_build, "-G", KOVA_CMAKE_GENERATOR,
                    "-DCMAKE_CXX_COMPILER=" KOVA_CXX_COMPILER, "-DCMAKE_PREFIX_PATH=" + m_prefix});
        if (!configured) return configured;
        std::vector<std::string> argv{KOVA_CMAKE_COMMAND, "--build", m_build, "--target"};
        argv.insert(argv.end(), in_targets.begin(), in_targets.end());
        return builds(argv);
    }

    const std::string m_dir = "/tmp/" + kova_test::unique_name("examples_installed");
    const std::string m_prefix = m_dir + "/prefix";
    const std::string m_build = m_dir + "/build";
    kova_test::private_host m_host;
    child_process m_service;
};

TEST_F(examples_installed, the_call_example_builds_out_of_tree_against_the_install_and_answers) {
    ASSERT_TRUE(cmake_builds(m_prefix + "/share/Kova/examples", {"kova_example_call_stub", "kova_example_call_client"}));
    start_service();
    child_process stub = m_host.spawn({m_build + "/kova_example_call_stub", "7100", "100"});
    ASSERT_TRUE(stub.wait_for_line("call stub 100 serving code 1 in domain 7100", 20)) << stub.output();
    // It runs on the installed library, found through its run path.
    const std::string maps = kova_test::read_text_file("/proc/" + std::to_string(stub.pid()) + "/maps");
    EXPECT_NE(maps.find(m_prefix + "/lib/libKova_General_SDK.so"), std::string::npos) << maps;

    std::string out;
    EXPECT_EQ(m_host.run({m_build + "/kova_example_call_client", "7100", "127.0.0.1", "100", "built outside", "2"}, &out),
              0)
        << out;
    EXPECT_NE(out.find(" us: \"BUILT OUTSIDE\"\nreply 2 in "), std::string::npos) << out;
    stub.close_input();
    EXPECT_EQ(stub.wait(15), 0) << stub.output();
}

// As typed from the README: its program and CMakeLists.txt, built with CMake and with
// pkg-config alone, each started without any library path of the environment.
TEST_F(examples_installed, the_readme_first_program_builds_both_ways_and_answers) {
    const std::string readme = kova_test::read_text_file(std::string(KOVA_SOURCE_DIR) + "/README.md");
    const std::string program = code_block(readme, "## Your first program", "cpp");
    const std::string project = code_block(readme, "## Your first program", "cmake");
    ASSERT_NE(program.find("int main()"), std::string::npos) << "no program in the README";
    ASSERT_NE(project.find("find_package(Kova"), std::string::npos) << "no CMakeLists.txt in the README";
    const std::string source = m_dir + "/hello";
    ASSERT_EQ(system(("mkdir -p " + kova_test::shell_quoted(source)).c_str()), 0);
    kova_test::write_text_file(source + "/hello.cpp", program);
    kova_test::write_text_file(source + "/CMakeLists.txt", project);
    ASSERT_TRUE(cmake_builds(source, {"hello"}));
    std::vector<std::string> programs{m_build + "/hello"};
    if (access("/usr/bin/pkg-config", X_OK) == 0) {
        ASSERT_TRUE(builds({"/bin/sh", "-c",
                            "cd " + kova_test::shell_quoted(source) + " && PKG_CONFIG_PATH=" +
                                kova_test::shell_quoted(m_prefix + "/lib/pkgconfig") + " && export PKG_CONFIG_PATH && " +
                                KOVA_CXX_COMPILER " -std=c++17 hello.cpp -o hello $(pkg-config --cflags --libs kova)"}));
        programs.push_back(source + "/hello");
    }
    start_service();
    for (const std::string& hello : programs) {
        std::string out;
        EXPECT_EQ(m_host.run({"/usr/bin/env", "-u", "LD_LIBRARY_PATH", hello}, &out), 0) << hello << "\n" << out;
        EXPECT_EQ(out.find("hello, world (in "), 0u) << hello << "\n" << out;
    }
}

}  // namespace
