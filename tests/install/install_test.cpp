// `cmake --install` into a temporary DESTDIR, as root: the executable, its helpers and the
// systemd unit land where the unit names them, owned by root and writable by no one else, and
// the modes do not depend on the installer's umask or on what an earlier install left. The
// installed service, started there, runs its helpers from where they were put.
#include <cerrno>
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
    // (up to the root of the install) belong to root and no one else may write them; a sticky
    // directory only lets others remove their own entries.
    void expect_trusted(const std::string& path) const {
        for (fs::path p = at(path); p.string().size() >= root_.size(); p = p.parent_path()) {
            struct stat st {};
            ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
            EXPECT_EQ(st.st_uid, 0u) << p << " is not owned by root";
            bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
            EXPECT_TRUE(sticky_dir || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
                << p << " is writable by others";
        }
    }

    // Makes the directory (as the host sees it) with this owner and mode before an install, the
    // directories above it, up to the root of the install, root's with mode 0755.
    void make_dir(const std::string& path, uid_t owner, mode_t mode) const {
        fs::path p = root_;
        for (const fs::path& part : fs::path(path)) {
            p /= part.relative_path();
            ASSERT_TRUE(mkdir(p.c_str(), 0700) == 0 || errno == EEXIST) << p;
            ASSERT_EQ(chmod(p.c_str(), 0755), 0) << p;
        }
        ASSERT_EQ(chown(p.c_str(), owner, owner), 0) << p;
        ASSERT_EQ(chmod(p.c_str(), mode), 0) << p;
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
        expect_root_owned(prefix + "/README.md", 0644);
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

// A directory that was there before the install: one of the install's own (the prefix, the
// helpers' directory) is made root's and writable by no one else, whoever made it; one it only
// fills or passes through (above the prefix, the unit's) is the host's, and unless it already
// passes the service's check the install stops before it copies anything and leaves it as it was.
TEST_F(Install, DirectoriesThatWereThereBeforeEndRootsOrStopIt) {
    constexpr uid_t NOBODY = 65534;
    const std::string above = fs::path(PREFIX).parent_path();
    struct Case {
        const char* what;
        std::string dir;
        uid_t owner;
        mode_t mode;
        const char* refusal; // empty when the install goes ahead
    };
    std::vector<Case> cases = {
        {"prefix of another owner, open to all", PREFIX, NOBODY, 0777, ""},
        {"helpers' directory of another owner, open to all", PREFIX + "/osx", NOBODY, 0777, ""},
        {"prefix root's but open to its group", PREFIX, 0, 0770, ""},
        {"sticky directory above the prefix", above, 0, 01777, ""},
        {"directory above the prefix of another owner", above, NOBODY, 0755,
         "is not owned by root"},
        {"directory above the prefix open to all", above, 0, 0777,
         "is writable by group or others"},
    };
    if (UNIT_DIR.rfind(PREFIX + "/", 0) != 0)
        cases.push_back({"unit's directory open to its group", UNIT_DIR, 0, 0775,
                         "is writable by group or others"});
    const std::string base = root_;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_ = base + "-" + std::to_string(n++);
        ASSERT_NE(above, "/");
        make_dir(c.dir, c.owner, c.mode);
        if (*c.refusal == '\0') {
            ASSERT_TRUE(install());
            expect_layout();
            continue;
        }
        std::string out;
        EXPECT_NE(test::run("DESTDIR='" + root_ + "' '" CORVALE_CMAKE_COMMAND "' --install '" +
                                test::build_dir() + "'",
                            &out),
                  0);
        // The message names the directory and what is wrong with it, wrapped as CMake wraps it.
        std::string flowed;
        std::istringstream words(out);
        for (std::string w; words >> w;)
            flowed += w + " ";
        EXPECT_NE(flowed.find(c.dir + " " + c.refusal), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(at(PREFIX + "/corvaledriver"))) << "installed all the same";
        struct stat st {};
        ASSERT_EQ(stat(at(c.dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner) << "changed";
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "changed";
    }
}

// The prefix's former owner left files of their own in it: the install hands only what it puts
// there to root, so it stops before it copies anything and names each (a link of theirs also in
// the place of a helper, where the copy would go where it leads). What is root's and open to no
// one else may stay.
TEST_F(Install, FilesAFormerOwnerLeftInThePrefixStopIt) {
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* what;
        std::string path; // below the prefix
        uid_t owner;
        mode_t mode;
        bool link;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a file of theirs in the helpers' directory", "/osx/extra", NOBODY, 0755, false, true},
        {"a file of theirs beside the executable", "/notes", NOBODY, 0644, false, true},
        {"a root file open to all", "/osx/old.sh", 0, 0666, false, true},
        {"a link of theirs in place of a helper", "/osx/get_dns", NOBODY, 0777, true, true},
        {"a root file of an earlier install", "/osx/old_helper", 0, 0755, false, false},
    };
    const std::string base = root_;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        root_ = base + "-" + std::to_string(n++);
        make_dir(PREFIX + "/osx", NOBODY, 0777);
        ASSERT_EQ(chown(at(PREFIX).c_str(), NOBODY, NOBODY), 0);
        const std::string planted = at(PREFIX + c.path);
        if (c.link) {
            ASSERT_EQ(symlink((dir_.path() + "/elsewhere").c_str(), planted.c_str()), 0);
            ASSERT_EQ(lchown(planted.c_str(), c.owner, c.owner), 0);
        } else {
            test::write_file(planted, "#!/bin/sh\n", c.mode);
            ASSERT_EQ(chown(planted.c_str(), c.owner, c.owner), 0);
        }
        std::string out;
        int rc = test::run("DESTDIR='" + root_ + "' '" CORVALE_CMAKE_COMMAND "' --install '" +
                               test::build_dir() + "'",
                           &out);
        if (!c.refused) {
            EXPECT_EQ(rc, 0) << out;
            expect_layout();
            continue;
        }
        EXPECT_NE(rc, 0) << out;
        std::string flowed;
        std::istringstream words(out);
        for (std::string w; words >> w;)
            flowed += w + " ";
        EXPECT_NE(flowed.find(PREFIX + c.path + ": not put there by the install"),
                  std::string::npos)
            << out;
        EXPECT_FALSE(fs::exists(at(PREFIX + "/corvaledriver"))) << "installed all the same";
        EXPECT_FALSE(fs::exists(dir_.path() + "/elsewhere")) << "written through the link";
    }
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
