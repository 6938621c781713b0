// `cmake --install` into a temporary DESTDIR, as root: the executable, its helpers and the
// systemd unit land where the unit names them, owned by root and writable by no one else, and
// the modes do not depend on the installer's umask or on what an earlier install left. The
// installed service, started there, runs its helpers from where they were put.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daemon.h"
#include "private_host.h"

namespace fs = std::filesystem;

namespace {

const std::string PREFIX = CORVALE_INSTALL_PREFIX;
const std::string UNIT_DIR = CORVALE_SYSTEMD_UNIT_DIR;

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "installs as root";
        root_ = dir_.file("root");
    }

    // Installs this build tree below root_ with a group-writable umask, under the configured
    // prefix or the one given; true on success.
    bool install(const std::string& prefix = {}) {
        std::string out;
        std::string given = prefix.empty() ? std::string() : " --prefix '" + prefix + "'";
        int rc = test::run("umask 0002 && DESTDIR='" + root_ +
                               "' '" CORVALE_CMAKE_COMMAND "' --install '" + test::build_dir() +
                               "'" + given,
                           &out);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }

    // A path of the installed host, given as the host would see it.
    [[nodiscard]] std::string at(const std::string& path) const { return root_ + path; }

    // Owner root, group root, and exactly this mode.
    void expect_root_owned(const std::string& path, mode_t mode) const {
        struct stat st {};
        ASSERT_EQ(lstat(at(path).c_str(), &st), 0) << path << " is not installed";
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_gid, 0u) << path;
        EXPECT_EQ(st.st_mode & 07777, mode)
            << path << std::oct << " has mode " << (st.st_mode & 07777);
    }

    // What the service asks of a helper before it runs it: the file and every directory above it
    // (up to the root of the install) belong to root and no one else may write them.
    void expect_trusted(const std::string& path) const {
        for (fs::path p = at(path); p.string().size() >= root_.size(); p = p.parent_path()) {
            struct stat st {};
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_uid, 0u) << p << " is not owned by root";
            EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p << " is writable by others";
        }
    }

    // The paths the unit's ExecStart and ExecStopPost lines run.
    [[nodiscard]] std::vector<std::string> unit_commands() const {
        std::ifstream unit(at(UNIT_DIR + "/corvaledriver.service"));
        std::vector<std::string> paths;
        for (std::string line; std::getline(unit, line);) {
            for (const char* key : {"ExecStart=", "ExecStopPost="}) {
                if (line.rfind(key, 0) == 0) {
                    std::string cmd = line.substr(std::string(key).size());
                    paths.push_back(cmd.substr(0, cmd.find(' ')));
                }
            }
        }
        return paths;
    }

    // Checks the whole layout installed under the prefix.
    void expect_layout(const std::string& prefix = PREFIX) const {
        expect_root_owned(prefix, 0755);
        expect_root_owned(prefix + "/corvaledriver", 0755);
        expect_root_owned(prefix + "/osx", 0755);
        expect_root_owned(UNIT_DIR + "/corvaledriver.service", 0644);
        size_t helpers = 0;
        for (const auto& entry : fs::directory_iterator(CORVALE_SOURCE_OSX_DIR)) {
            std::string name = entry.path().filename();
            bool runs = access(entry.path().c_str(), X_OK) == 0;
            // A helper runs; a file with an extension is only read (sourced) by the helpers.
            EXPECT_EQ(runs, name.find('.') == std::string::npos)
                << "osx/" << name << ": only helpers without an extension are executable";
            expect_root_owned(prefix + "/osx/" + name, runs ? 0755 : 0644);
            expect_trusted(prefix + "/osx/" + name);
            helpers += runs;
        }
        EXPECT_GT(helpers, 0u);

        std::vector<std::string> commands = unit_commands();
        ASSERT_FALSE(commands.empty());
        EXPECT_EQ(commands.front(), prefix + "/corvaledriver");
        for (const std::string& c : commands) {
            EXPECT_EQ(access(at(c).c_str(), X_OK), 0) << "the unit runs " << c;
            expect_trusted(c);
        }
    }

    test::temp_dir dir_;
    std::string root_;
};

TEST_F(Install, PutsEverythingWhereTheUnitRunsItWithModesOfItsOwn) {
    ASSERT_TRUE(install());
    expect_layout();
}

TEST_F(Install, AgainOverAnAlteredCopyPutsOwnersAndModesRight) {
    ASSERT_TRUE(install());
    for (const std::string& p : {PREFIX + "/corvaledriver", PREFIX + "/osx", PREFIX + "/osx/set_fw",
                                 UNIT_DIR + "/corvaledriver.service"}) {
        ASSERT_EQ(chown(at(p).c_str(), 65534, 65534), 0) << p;
        ASSERT_EQ(chmod(at(p).c_str(), 0777), 0) << p;
    }
    ASSERT_TRUE(install());
    expect_layout();
}

// The service looks for its helpers in "osx" beside its executable and runs one only when the
// check above passes: started with its start-up resets, the installed service runs reset_fw,
// reset_dns and reset_routes from the place they were installed, under the configured prefix and
// under one given at install time. It runs on a private host, which those resets leave alone.
TEST_F(Install, TheInstalledServiceRunsItsHelpersFromWhereTheyWerePut) {
    test::private_host host;
    ASSERT_TRUE(host.ok()) << host.error();
    const std::string base = root_;
    for (const std::string& prefix : {std::string(), std::string("/srv/tunnel")}) {
        const std::string installed = prefix.empty() ? PREFIX : prefix;
        SCOPED_TRACE(installed);
        root_ = base + (prefix.empty() ? "-configured" : "-given");
        ASSERT_TRUE(install(prefix));
        expect_layout(installed);

        test::daemon_options o;
        o.args = {"-d"};
        o.program = at(installed + "/corvaledriver");
        test::daemon_process d(o);
        EXPECT_TRUE(d.wait_for("Dir: " + at(installed) + "\n")) << d.output();
        for (const char* helper : {"reset_fw", "reset_dns", "reset_routes"})
            EXPECT_TRUE(d.wait_for("Running '\"" + at(installed) + "/osx/" + helper + "\"'"))
                << helper << "\n"
                << d.output();
        EXPECT_EQ(d.stop(), 0) << d.output();
        EXPECT_EQ(d.output().find("is not executable"), std::string::npos) << d.output();
    }
}

} // namespace
