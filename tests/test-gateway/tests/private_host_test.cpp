// The private host of a test: its /etc/resolv.conf and /run are its own, what is written there
// (the handles of a test bed too) never reaches the machine's, and once it goes the process is
// back in the machine's namespaces, so that the cases of one process can each have one.
#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "netbed.h"
#include "private_host.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::string ns_id(const char* kind) {
    char link[256] = {};
    std::string path = std::string("/proc/thread-self/ns/") + kind;
    ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

// The machine's /run, opened before any private one was made: a look past the test's own.
const int machine_run = open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);

bool in_machine_run(const std::string& name) {
    struct stat st {};
    return fstatat(machine_run, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

TEST(PrivateHost, OneAfterAnotherInOneProcess) {
    const std::string mounts = ns_id("mnt"), network = ns_id("net");
    const std::string resolv = test::read_file("/etc/resolv.conf");
    ASSERT_GE(machine_run, 0);
    const std::string mark = ".private-host-test." + std::to_string(getpid());
    for (bool own_network : {false, true, false}) {
        SCOPED_TRACE(own_network ? "own network" : "mounts only");
        {
            test::private_host host("nameserver 192.0.2.77\n", own_network);
            ASSERT_TRUE(host.ok()) << host.error();
            EXPECT_NE(ns_id("mnt"), mounts);
            EXPECT_EQ(ns_id("net") != network, own_network);
            EXPECT_EQ(test::read_file("/etc/resolv.conf"), "nameserver 192.0.2.77\n");
            EXPECT_TRUE(host.run_entries().empty());
            test::write_file("/run/" + mark, "x");
            EXPECT_TRUE(exists("/run/" + mark));
            EXPECT_FALSE(in_machine_run(mark));
            EXPECT_EQ(host.run_entries(), std::vector<std::string>{mark});
            if (!own_network) {
                // A bed made in here keeps its namespaces' handles in the private /run.
                test::netbed bed;
                const std::string handle = "netns/" + bed.ns(test::netbed::side::client);
                EXPECT_TRUE(exists("/run/" + handle));
                EXPECT_FALSE(in_machine_run(handle));
                EXPECT_EQ(host.run_entries(), std::vector<std::string>{mark});
            }
        }
        EXPECT_EQ(ns_id("mnt"), mounts);
        EXPECT_EQ(ns_id("net"), network);
        EXPECT_EQ(test::read_file("/etc/resolv.conf"), resolv);
        EXPECT_FALSE(exists("/run/" + mark));
    }
}

} // namespace
