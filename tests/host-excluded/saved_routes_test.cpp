// The saved copy of the explicit routes: its lines, how it is written, and the clean-up that
// removes what it lists.
#include <cstdio>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "excl_fixture.h"
#include "loop.h"
#include "native.h"
#include "private_host.h"

namespace {

using strings = std::vector<std::string>;

// One row of the table of saved lines: the text handed to the parser, whether it is accepted, and,
// only for accepted rows, the address, prefix and interface it must yield; rejected rows leave
// those null or zero.
struct line_case {
    const char* line;
    bool ok;
    const char* address;
    // Rows whose line has no "/n" expect the full length of the address family: 32 for IPv4, 128
    // for IPv6.
    unsigned prefix;
    const char* ifname;
};

// Lets gtest name a failing row by its quoted line text rather than by the raw bytes of the
// struct.
void PrintTo(const line_case& c, std::ostream* os) {
    *os << '"' << c.line << '"';
}

class SavedLine : public ::testing::TestWithParam<line_case> {};

TEST_P(SavedLine, IsAnAddressOrNetworkAndAnInterface) {
    const line_case& c = GetParam();
    saved_route r;
    // An ASSERT: when the parse outcome differs from the row, the test stops here, so the fields
    // of r are compared only after an expected acceptance.
    ASSERT_EQ(explicit_routes_parse_saved_line(c.line, &r), c.ok);
    if (!c.ok)
        return;
    // The parsed address is compared as text, so it must come out normalized: "2001:DB8:0::5" is
    // expected as "2001:db8::5", in lower case and compressed.
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.prefix, c.prefix);
    EXPECT_EQ(r.ifname, c.ifname);
}

// Accepted rows show that the interface may be absent or empty (both yield "") and may contain
// '-', '.' and '@'. Rejected rows include host bits beyond the prefix, a prefix of 0 or above 32,
// an empty or signed prefix, a space or a second bar, a leading dash, a 16-character name, a zone
// index, a short address and a carriage return.
INSTANTIATE_TEST_SUITE_P(
    Table, SavedLine,
    ::testing::Values(line_case{"10.1.2.3|en0\n", true, "10.1.2.3", 32, "en0"},
                      line_case{"10.20.0.0/16|en0\n", true, "10.20.0.0", 16, "en0"},
                      line_case{"2001:DB8:0::5|en1\n", true, "2001:db8::5", 128, "en1"},
                      line_case{"2001:db8:77::/48|en0\n", true, "2001:db8:77::", 48, "en0"},
                      // A last line cut short keeps its last character; only a newline goes.
                      line_case{"10.1.2.3|en1", true, "10.1.2.3", 32, "en1"},
                      line_case{"10.1.2.3\n", true, "10.1.2.3", 32, ""},
                      line_case{"10.1.2.3|\n", true, "10.1.2.3", 32, ""},
                      line_case{"10.1.2.3|br-lan.2@x\n", true, "10.1.2.3", 32, "br-lan.2@x"},
                      line_case{"10.1.2.3/8|en0\n", false, nullptr, 0, nullptr}, // host bits
                      line_case{"10.0.0.0/0|en0\n", false, nullptr, 0,
                                nullptr}, // never a default route
                      line_case{"10.0.0.0/33|en0\n", false, nullptr, 0, nullptr},
                      line_case{"10.0.0.0/|en0\n", false, nullptr, 0, nullptr},
                      line_case{"10.0.0.0/+8|en0\n", false, nullptr, 0, nullptr},
                      line_case{"default|en0\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2.3|en0 -net\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2.3|-interface\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2.3|en0|x\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2.3|abcdefghijklmnop\n", false, nullptr, 0, nullptr},
                      line_case{"fe80::1%en0|en0\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2\n", false, nullptr, 0, nullptr},
                      line_case{"\n", false, nullptr, 0, nullptr},
                      line_case{"x\n", false, nullptr, 0, nullptr},
                      line_case{"10.1.2.3\r\n", false, nullptr, 0, nullptr}));

// The string_view lengths count the embedded NUL (16 and 15 bytes), so the parser sees that byte
// and must reject the line instead of stopping at it as with a C string.
TEST(SavedLine, ANulByteIsNoPartOfAnAddress) {
    saved_route r;
    EXPECT_FALSE(explicit_routes_parse_saved_line(std::string_view("10.1.2.3\0/8|en0\n", 16), &r));
    EXPECT_FALSE(explicit_routes_parse_saved_line(std::string_view("10.1.2.3|en0\0x\n", 15), &r));
}

class SavedCopy : public test::excl_fixture {};

// A symlink to another file sits at the saved path before the save. The target must stay
// untouched, a regular file of mode 0600 must replace the link, and no ".new" file may remain.
TEST_F(SavedCopy, IsWrittenWholeForTheServiceAloneAndNeverThroughALink) {
    std::string target = dir.file("elsewhere");
    test::write_file(target, "keep\n", 0644);
    ASSERT_EQ(symlink(target.c_str(), saved_path().c_str()), 0);
    // The gateway given here never appears in the saved line, and a /32 is written as the bare
    // address.
    ASSERT_EQ(explicit_route_add(lp, this, nullptr, {"10.1.2.3", 32, "192.168.1.1", "en0", {}}),
              explicit_add::added);
    explicit_routes_save(lp);
    EXPECT_EQ(test::read_file(target), "keep\n");
    struct stat st {};
    ASSERT_EQ(lstat(saved_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(saved(), "10.1.2.3|en0\n");
    EXPECT_FALSE(std::ifstream(saved_path() + ".new").good()) << "the temporary file stayed";
    explicit_route_release(lp, this, nullptr, "10.1.2.3/32");
}

// Of the six lines, two are skipped as malformed: the free text, and the host bits under /8. A
// line with no interface is deleted with if=-, and the last line is still read without its
// newline. The file is then removed, so a second clean-up makes no calls.
TEST_F(SavedCopy, TheNextStartDeletesWhatItListsAndRemovesIt) {
    test::write_file(saved_path(),
                     "10.1.2.3|en0\n"
                     "10.20.0.0/16|en0\n"
                     "not a route|en0; reboot\n"
                     "10.1.2.9/8|en0\n"
                     "2001:db8::5\n"
                     "10.9.9.9|en1",
                     0600);
    excl_routes_clean(lp);
    EXPECT_EQ(gw_calls(),
              (strings{"delete 10.1.2.3/32 gw=- if=en0", "delete 10.20.0.0/16 gw=- if=en0",
                       "delete 2001:db8::5/128 gw=- if=-", "delete 10.9.9.9/32 gw=- if=en1"}));
    EXPECT_EQ(log_count("Skipping a malformed line of the saved excluded routes"), 2u);
    EXPECT_FALSE(std::ifstream(saved_path()).good());
    // Nothing left: nothing to do.
    clear_calls();
    excl_routes_clean(lp);
    EXPECT_TRUE(gw_calls().empty());
}

TEST_F(SavedCopy, RoutesTheHostNoLongerListsAreNotDeletedAgain) {
    // What the start's own reset left: the saved host route is gone, the network is still there.
    test::fake().routes_v4 = {test::make_os_route("0.0.0.0", 0, "192.168.1.1", "en0"),
                              test::make_os_route("10.20.0.0", 16, "192.168.1.1", "en0")};
    test::write_file(saved_path(), "10.1.2.3|en0\n10.20.0.0/16|en0\n2001:db8::5\n", 0600);
    excl_routes_clean(lp);
    EXPECT_EQ(gw_calls(), strings{"delete 10.20.0.0/16 gw=- if=en0"});
    EXPECT_FALSE(std::ifstream(saved_path()).good());
}

TEST_F(SavedCopy, ARouteALiveStateHoldsSurvivesTheCleanUp) {
    test::fake().routes_v4 = {test::make_os_route("0.0.0.0", 0, "192.168.1.1", "en0")};
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    drive(dep);
    test::write_file(saved_path(), "203.0.113.10|en0\n10.1.2.3|en0\n", 0600);
    // The stray route is added to the fake's table after drive, so the host lists it when the
    // clean-up looks.
    test::fake().routes_v4.push_back(test::make_os_route("10.1.2.3", 32, "192.168.1.1", "en0"));
    clear_calls();
    excl_routes_clean(lp);
    EXPECT_EQ(gw_calls(), strings{"delete 10.1.2.3/32 gw=- if=en0"});
    EXPECT_EQ(saved(), "203.0.113.10|en0\n");
}

// With LOOP_FLAG_DUMMY set, neither the clean-up nor a deployment's run and release touches the
// host routes or the saved file.
TEST_F(SavedCopy, ADoNothingServiceLeavesItAlone) {
    lp->flags |= LOOP_FLAG_DUMMY;
    test::write_file(saved_path(), "10.1.2.3|en0\n", 0600);
    excl_routes_clean(lp);
    EXPECT_TRUE(gw_calls().empty());
    test::fake().routes_v4 = {test::make_os_route("0.0.0.0", 0, "192.168.1.1", "en0")};
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    drive(dep);
    free_deployment(dep);
    EXPECT_EQ(saved(), "10.1.2.3|en0\n");
}

// A symlink at the saved path is not followed for reading: no deletion is made and the target
// keeps its contents.
TEST_F(SavedCopy, ALinkInItsPlaceIsNotRead) {
    std::string target = dir.file("elsewhere");
    test::write_file(target, "10.1.2.3|en0\n", 0600);
    ASSERT_EQ(symlink(target.c_str(), saved_path().c_str()), 0);
    excl_routes_clean(lp);
    EXPECT_TRUE(gw_calls().empty());
    EXPECT_EQ(test::read_file(target), "10.1.2.3|en0\n");
}

// The saved path points into a directory that does not exist, so writing the copy fails with
// ENOENT. That failure is logged once, and freeing the deployment still deletes its controller
// route with the gateway it was added with.
TEST_F(SavedCopy, ACopyThatCannotBeWrittenIsWarnedAboutAndTheRoutesStillGo) {
    explicit_routes_set_saved_path(dir.file("missing/excl-routes").c_str());
    test::fake().routes_v4 = {test::make_os_route("0.0.0.0", 0, "192.168.1.1", "en0")};
    deployment* dep = add_deployment("d", {"https://203.0.113.10"});
    drive(dep);
    EXPECT_EQ(log_count("Failed to create copy of excluded routes: No such file or directory"), 1u);
    clear_calls();
    free_deployment(dep);
    EXPECT_EQ(gw_calls(), strings{"delete 203.0.113.10/32 gw=192.168.1.1 if=en0"});
}

} // namespace

namespace {

// A service record made as the service makes it, on the recording back end; freed however the
// test ends, so that no handle of it is left on the default loop.
struct service_record {
    test::temp_dir dir;
    struct loop* lp = nullptr;
    // lp stays null if loop_create fails; the fake's API replaces the loop's table only on
    // success, and the test asserts on lp.
    service_record() {
        log_init(LOG_LEVEL_DEBUG, dir.file("log").c_str(), 0);
        explicit_routes_set_saved_path(dir.file("excl-routes").c_str());
        test::fake().reset();
        lp = loop_create(dir.file("s.sock").c_str(), LOOP_FLAG_TEST_MODE);
        if (lp != nullptr)
            lp->api = test::fake().api();
    }
    // Undoes the constructor in reverse order; the saved path is cleared only after the loop is
    // freed.
    ~service_record() {
        if (lp != nullptr) {
            lp->api = native_get_api(); // the table that started the network-change monitor
            loop_free(lp);
        }
        test::fake().reset();
        explicit_routes_set_saved_path(nullptr);
        log_destroy();
    }
    [[nodiscard]] std::string saved() const { return test::read_file(dir.file("excl-routes")); }
};

// A clean stop of the whole service record: an explicit route whose deletion is still owed gets
// one more attempt before the service ends, whatever its wait; what the host refuses even then
// stays in the saved copy, for the next start.
TEST(CleanStop, TriesAnOwedDeletionOnceMoreBeforeTheServiceEnds) {
    // refused_at_stop keeps the fake refusing route deletions through the stop as well.
    struct stop_case {
        const char* name;
        bool refused_at_stop;
    };
    const stop_case cases[] = {{"deleted at stop", false}, {"refused at stop too", true}};
    for (const stop_case& c : cases) {
        SCOPED_TRACE(c.name);
        service_record service;
        struct loop* lp = service.lp;
        ASSERT_NE(lp, nullptr);

        int holder = 0;
        ASSERT_EQ(explicit_route_add(lp, &holder, nullptr,
                                     {"10.214.0.128", 25, "192.168.1.1", "en0", {}}),
                  explicit_add::added);
        // The fake accepts additions and refuses deletions, so the release leaves the deletion
        // owed and the route held; the save then lists it.
        test::fake().on_modify_route_gw = [](const std::string&, unsigned, bool add) {
            return add;
        };
        explicit_route_release(lp, &holder, nullptr, "10.214.0.128/25");
        explicit_routes_save(lp);
        ASSERT_EQ(service.saved(), "10.214.0.128/25|en0\n");
        // Clearing the hook lets the fake accept the deletion again before the stop.
        if (!c.refused_at_stop)
            test::fake().on_modify_route_gw = nullptr;

        test::fake().clear_calls();
        // loop_stop, then uv_run until the loop drains: the owed deletion is tried during the
        // stop, and exactly one delete call is expected in both cases.
        loop_stop(lp);
        uv_run(lp->uv, UV_RUN_DEFAULT);
        const std::string gone = "modify_route_gw delete 10.214.0.128/25 gw=192.168.1.1 if=en0";
        std::vector<std::string> calls = test::fake().calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), gone), 1);
        // When refused, the copy keeps the /25 line and the route stays held; when accepted, the
        // copy is empty and nothing is held.
        EXPECT_EQ(service.saved(), c.refused_at_stop ? "10.214.0.128/25|en0\n" : "");
        EXPECT_EQ(explicit_route_held(lp, "10.214.0.128/25"), c.refused_at_stop);
    }
}

} // namespace
