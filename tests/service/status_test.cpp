// What an operator reads of a running daemon while a client holds its control channel: the status
// file (each deployment, its sites with gateway, protocol, state, since when, the last close
// reason and the tunnel's bytes), "corvaledriver --status" as a table with the exit status of
// an LSB status action, and "corvaledriver --version". The daemon runs the do-nothing back end
// against the test gateway on loopback.
#include <chrono>
#include <csignal>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "gateway_runner.h"
#include "private_host.h"

using namespace std::chrono_literals;

namespace {

std::string sh_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// "corvaledriver ARG" with the status file at this path: its exit status and output.
int driver(const std::string& arg, const std::string& status_file, std::string* out) {
    return test::run("CORVALE_STATUS_FILE=" + sh_quoted(status_file) + " " +
                         sh_quoted(test::driver_path()) + " " + arg + " 2>&1",
                     out);
}

const cJSON* member(const cJSON* j, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(j, name);
}
std::string text_of(const cJSON* j, const char* name) {
    const cJSON* v = member(j, name);
    return cJSON_IsString(v) ? v->valuestring : "";
}
double number_of(const cJSON* j, const char* name) {
    const cJSON* v = member(j, name);
    return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// The first site of the first deployment in the daemon's status file.
test::json_ptr status_file(const test::daemon_process& d) {
    return test::parse_json(test::read_file(d.status_path()));
}
const cJSON* first_site(const test::json_ptr& status) {
    const cJSON* dep = cJSON_GetArrayItem(member(status.get(), "deployments"), 0);
    return cJSON_GetArrayItem(member(dep, "sites"), 0);
}

TEST(OperatorStatus, VersionIsPrintedWithoutAService) {
    std::string out;
    EXPECT_EQ(test::run(sh_quoted(test::driver_path()) + " --version", &out), 0);
    EXPECT_EQ(out, "corvaledriver " CORVALE_VERSION "\n");
}

TEST(OperatorStatus, FileAndTableFollowASiteThatComesUpAndGoesDown) {
    auto gw = std::make_unique<test::gateway_process>();
    ASSERT_TRUE(gw->started()) << gw->output();
    test::daemon_process d;
    struct stat st {};
    ASSERT_EQ(stat(d.status_path().c_str(), &st), 0) << "written at start";
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    std::string out;
    EXPECT_EQ(driver("--status", d.status_path(), &out), 0) << out;
    EXPECT_NE(out.find("no deployments"), std::string::npos) << out;

    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    test::json_ptr p = test::base_deploy_params();
    test::json_patch(p.get(), "sites/0/gateways/0/address",
                     test::json_string("127.0.0.1:" + std::to_string(gw->tls_port())).c_str());
    ASSERT_TRUE(c.request("deploy", test::print_json(p.get()), "1"));
    ASSERT_TRUE(c.read_until("\"status\": \"up\"", 60s)) << d.output() << gw->output();
    // Records both ways: the gateway's control messages in, the empty IP_STATES answer to its
    // RULES_IN_PLACE out. The file follows changes of status only, not every byte: a second
    // deployment is such a change.
    ASSERT_TRUE(gw->wait_event("ctrl", {{"type", "IP_STATES"}}, 30s)) << gw->output();
    test::json_ptr p2 = test::base_deploy_params();
    test::json_patch(p2.get(), "id", "\"dep2\"");
    test::json_patch(p2.get(), "sites/0/id", "\"s9\"");
    ASSERT_TRUE(c.request("deploy", test::print_json(p2.get()), "3"));
    ASSERT_TRUE(c.read_until("\"id\": 3", 30s)) << d.output();

    ASSERT_TRUE(test::wait_until([&] {
        test::json_ptr s = status_file(d);
        const cJSON* site = first_site(s);
        return text_of(site, "state") == "up" && number_of(site, "bytes-out") > 0 &&
               cJSON_GetArraySize(member(s.get(), "deployments")) == 2;
    })) << test::read_file(d.status_path());
    test::json_ptr s = status_file(d);
    EXPECT_EQ(number_of(s.get(), "pid"), d.pid());
    EXPECT_EQ(text_of(s.get(), "version"), CORVALE_VERSION);
    const cJSON* site = first_site(s);
    EXPECT_EQ(text_of(site, "id"), "s1");
    EXPECT_EQ(text_of(site, "gateway"), "g1");
    EXPECT_EQ(text_of(site, "host"), "127.0.0.1");
    EXPECT_EQ(text_of(site, "protocol"), "tls");
    EXPECT_EQ(text_of(site, "since").size(), std::string("2026-01-01T00:00:00Z").size());
    EXPECT_GT(number_of(site, "bytes-in"), 0);
    // Nothing of the deployment's secrets.
    std::string file = test::read_file(d.status_path());
    EXPECT_EQ(file.find(test::certs().ca_b64.substr(0, 32)), std::string::npos);
    EXPECT_EQ(file.find(test::certs().client_p12_b64.substr(0, 32)), std::string::npos);

    ASSERT_EQ(driver("--status", d.status_path(), &out), 0) << out;
    EXPECT_NE(out.find("2 deployments, 1 of 2 sites up"), std::string::npos) << out;
    EXPECT_NE(out.find("DEPLOYMENT"), std::string::npos) << out;
    EXPECT_NE(out.find("g1 (127.0.0.1)"), std::string::npos) << out;

    // The gateway goes: the site is down with its reason and code.
    gw.reset();
    ASSERT_TRUE(test::wait_until(
        [&] { return !text_of(first_site(status_file(d)), "error").empty(); }, 60s))
        << test::read_file(d.status_path());
    EXPECT_NE(text_of(first_site(status_file(d)), "state"), "up");
    ASSERT_EQ(driver("--status", d.status_path(), &out), 0) << out;
    EXPECT_NE(out.find("0 of 2 sites up"), std::string::npos) << out;

    EXPECT_EQ(d.stop(), 0) << d.output();
    EXPECT_NE(stat(d.status_path().c_str(), &st), 0) << "left behind by a clean stop";
    EXPECT_EQ(driver("--status", d.status_path(), &out), 3) << out;
    EXPECT_NE(out.find("not running"), std::string::npos) << out;
}

TEST(OperatorStatus, AKilledServiceIsNotRunning) {
    test::daemon_process d;
    d.signal(SIGKILL);
    EXPECT_EQ(d.wait_exit(30s), 128 + SIGKILL);
    std::string out;
    EXPECT_EQ(driver("--status", d.status_path(), &out), 3) << out;
}

// With other options, --status is no option of the service's.
TEST(OperatorStatus, StatusAmongOtherOptionsIsAnUnknownOption) {
    std::string out;
    EXPECT_EQ(test::run(sh_quoted(test::driver_path()) + " -d --status 2>&1", &out), 255);
    EXPECT_NE(out.find("[-d] [-v[-]]"), std::string::npos) << out;
}

} // namespace

// The status file goes only into a directory of the service's own: not through a link planted
// under the directory's name, nor into a directory that others may write (another user there
// could choose where the file goes).
TEST(OperatorStatus, NoFileInADirectoryThatIsNotTheServicesAlone) {
    struct place {
        const char* what;
        void (*make)(const std::string& dir, const std::string& elsewhere);
    };
    const place places[] = {
        {"a link to a directory elsewhere",
         [](const std::string& dir, const std::string& elsewhere) {
             ASSERT_EQ(symlink(elsewhere.c_str(), dir.c_str()), 0);
         }},
        {"a directory everyone may write",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(mkdir(dir.c_str(), 0777), 0);
             ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
         }},
        {"a directory of another user",
         [](const std::string& dir, const std::string&) {
             ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
             ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
         }},
    };
    for (const place& p : places) {
        SCOPED_TRACE(p.what);
        test::temp_dir tmp;
        const std::string elsewhere = tmp.file("elsewhere");
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
        const std::string dir = tmp.file("shared");
        p.make(dir, elsewhere);
        test::daemon_options opts;
        opts.env = {"CORVALE_STATUS_FILE=" + dir + "/status.json"};
        test::daemon_process d(opts);
        EXPECT_TRUE(test::wait_until(
            [&] { return d.output().find("Failed to write the status file") != std::string::npos; },
            30s))
            << d.output();
        struct stat st {};
        EXPECT_NE(lstat((dir + "/status.json").c_str(), &st), 0);
        EXPECT_NE(lstat((elsewhere + "/status.json").c_str(), &st), 0);
        EXPECT_EQ(d.stop(), 0) << d.output();
    }
}
