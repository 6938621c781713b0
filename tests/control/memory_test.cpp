// What the running daemon keeps in memory: no secret of a request survives in freed memory, the
// unparsed input of all clients together is bounded, and a large deployment's memory goes back
// to the system once it is released.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "certs.h"
#include "control_client.h"
#include "daemon.h"
#include "deploy_params.h"
#include "process_memory.h"

using namespace std::chrono_literals;

namespace {

// Which of the texts occur anywhere in the process's writable memory (its heap, anonymous
// mappings, thread stacks and data), read through /proc/<pid>/mem. Where each was found is
// added to *where (the mapping and the bytes around it), so that a failure shows what held it.
std::vector<bool> found_in_memory(pid_t pid, const std::vector<std::string>& texts,
                                  std::string* where = nullptr) {
    std::vector<bool> found(texts.size(), false);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(mem, 0);
    std::string line;
    std::vector<char> chunk;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        unsigned long lo = std::stoul(range.substr(0, range.find('-')), nullptr, 16);
        unsigned long hi = std::stoul(range.substr(range.find('-') + 1), nullptr, 16);
        if (hi - lo > (1ul << 30))
            continue;
        chunk.resize(hi - lo);
        ssize_t got = pread(mem, chunk.data(), chunk.size(), static_cast<off_t>(lo));
        if (got <= 0)
            continue;
        for (size_t i = 0; i < texts.size(); ++i) {
            const void* at =
                memmem(chunk.data(), static_cast<size_t>(got), texts[i].data(), texts[i].size());
            if (at == nullptr)
                continue;
            found[i] = true;
            if (where == nullptr)
                continue;
            const size_t pos = static_cast<size_t>(static_cast<const char*>(at) - chunk.data());
            const size_t from = pos < 160 ? 0 : pos - 160;
            const size_t to = std::min(static_cast<size_t>(got), pos + texts[i].size() + 160);
            std::string around;
            for (size_t k = from; k < to; ++k) {
                const unsigned char ch = static_cast<unsigned char>(chunk[k]);
                around += ch >= 0x20 && ch < 0x7f ? static_cast<char>(ch) : '.';
            }
            *where += "text " + std::to_string(i) + " in " + range + " " +
                      (path.empty() ? "[anonymous]" : path) + " at +" + std::to_string(pos) + ": " +
                      around + "\n";
        }
    }
    close(mem);
    return found;
}

// Sends a request in small pieces, so that the service reads it in several reads and its
// input buffer grows several times.
void send_in_pieces(test::control_client& c, const std::string& text) {
    const size_t piece = text.size() / 40 + 1;
    for (size_t at = 0; at < text.size(); at += piece) {
        ASSERT_TRUE(c.send_raw(text.substr(at, piece)));
        std::this_thread::sleep_for(1ms);
    }
}

std::string deploy_request(const std::string& params, int id) {
    return R"({"jsonrpc": "2.0", "method": "deploy", "id": )" + std::to_string(id) +
           R"(, "params": )" + params + "}\n";
}

TEST(Memory, SecretsOfHandledRequestsAreNotLeftInFreedMemory) {
    if (test::kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks aside";
    const std::string key = "5ec7e7" + std::string(58, 'a');
    const std::string p12 = "U2VjcmV0QnVuZGxlTm90QUJ1bmRsZQ" + std::string(32, 'Q') + "==";
    const std::string token = "SecretTokenOfTheClient0123456789";
    const std::string live = "deployment-kept-alive-0123456789";
    (void)test::certs();
    test::daemon_process d;
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));

    // A deployment that stays: its id must be found, or the search finds nothing at all.
    test::json_ptr kept = test::base_deploy_params();
    test::json_patch(kept.get(), "id", test::json_string(live).c_str());
    send_in_pieces(c, deploy_request(test::print_json(kept.get()), 3));
    ASSERT_TRUE(c.read_until("\"result\": true, \"id\": 3"));
    // Requests large enough that their input buffer grows through blocks the allocator keeps,
    // with the secret in the middle (the front of a freed block is the first to be reused).
    auto padded = [](const cJSON* p) {
        std::string pad = test::json_string(std::string(50000, 'p'));
        std::string text = test::print_json(p);
        return "{\"pad\": " + pad + ", " + text.substr(1, text.size() - 2) + ", \"pad2\": " + pad +
               "}";
    };
    // A deployment with an SPA key, built and then undeployed.
    test::json_ptr params = test::base_deploy_params();
    test::json_patch(params.get(), "sites/0/spa",
                     (R"({"mode": "tcp", "name": "psk1", "key": ")" + key + "\"}").c_str());
    send_in_pieces(c, deploy_request(padded(params.get()), 1));
    ASSERT_TRUE(c.read_until("\"result\": true, \"id\": 1"));
    send_in_pieces(c, R"({"jsonrpc": "2.0", "method": "undeploy", "params": {"id": "dep1"}})"
                      "\n");
    ASSERT_TRUE(c.read_until("Undeployed"));
    // A bundle that is refused, and last (their bytes are the last ones read) tokens for sites
    // that cannot take them.
    test::json_ptr refused = test::base_deploy_params();
    test::json_patch(refused.get(), "clientp12", test::json_string(p12).c_str());
    send_in_pieces(c, deploy_request(padded(refused.get()), 2));
    ASSERT_TRUE(c.read_until("Failed to decode PKCS12"));
    // One for a site that is not there, one for the kept deployment's site, which has no
    // tunnel.
    for (const std::string& to : {std::string(R"("id": "x", "site-id": "y")"),
                                  R"("id": ")" + live + R"(", "site-id": "s1")"}) {
        ASSERT_TRUE(c.send_raw(R"({"jsonrpc": "2.0", "method": "send-to", "params": {)" + to +
                               R"(, "message": {"method": "login", "params": {)"
                               R"("entitlementToken": ")" +
                               token + "\"}}}}\n"));
        ASSERT_TRUE(c.read_until("send-to-error"));
    }
    ASSERT_TRUE(d.wait_for("\"site-id\": \"s1\""));

    std::string where;
    std::vector<bool> found = found_in_memory(d.pid(), {key, p12, token, live}, &where);
    EXPECT_FALSE(found[0]) << "SPA key\n" << where;
    EXPECT_FALSE(found[1]) << "PKCS#12 text\n" << where;
    EXPECT_FALSE(found[2]) << "token\n" << where;
    EXPECT_TRUE(found[3]) << "the search does not work";
}

// Each client may hold 32 MiB of an unfinished request, but all of them together only 64 MiB:
// past that, the client holding the most is closed.
TEST(Memory, UnparsedInputOfAllClientsIsBounded) {
    test::daemon_options o;
    o.args = {"-d", "-n", "-T", "-v", "-v", "-v", "-v"}; // dump level: every read is logged
    test::daemon_process d(o);
    test::control_client first;
    ASSERT_TRUE(first.connect_unix(d.socket_path()));
    std::string multi = R"({"jsonrpc": "2.0", "method": "test-mode", "params": {"multi": "on"}})";
    first.send_raw(multi + "\n");
    ASSERT_TRUE(d.wait_for("Multi-user mode enabled"));
    const size_t share = 30u << 20;
    std::vector<std::unique_ptr<test::control_client>> clients;
    size_t total = multi.size() + 1;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<test::control_client>());
        ASSERT_TRUE(clients.back()->connect_unix(d.socket_path()));
        ASSERT_TRUE(clients.back()->send_raw("\"" + std::string(share - 1, 'a')));
        // Each client is read whole before the next one sends.
        if (i < 2) {
            total += share;
            ASSERT_TRUE(test::wait_bytes_read(d, total));
        }
    }
    ASSERT_TRUE(d.wait_for("control_read: unparsed input of all clients over"));
    // The first of the two largest goes; the others stay.
    EXPECT_TRUE(clients[0]->wait_closed(60s));
    clients[2]->send_raw("\"\n");
    clients[1]->send_raw("\"\n");
    first.request("version", "", "1");
    ASSERT_TRUE(first.read_until("\"id\": 1", 60s));
    for (int i : {1, 2}) {
        auto reply = clients[i]->read_line(60s);
        ASSERT_TRUE(reply) << "client " << i;
        EXPECT_NE(reply->find("Invalid request"), std::string::npos) << *reply;
    }
    EXPECT_EQ(d.count("unparsed input of all clients over"), 1u);
}

// A large deployment holds a lot of small blocks; once it is undeployed they go back to the
// system instead of staying resident for the rest of the service's life.
TEST(Memory, ReleasedDeploymentGivesItsMemoryBack) {
    if (test::kSanitized)
        GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks aside";
    (void)test::certs();
    test::daemon_process d;
    test::control_client c;
    ASSERT_TRUE(c.connect_unix(d.socket_path()));
    size_t before = test::resident_kib(d.pid());
    std::string routes;
    for (int i = 0; i < 300000; ++i)
        routes += (routes.empty() ? "\"10." : ", \"10.") + std::to_string(i >> 16 & 255) + "." +
                  std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "/32\"";
    test::json_ptr params = test::base_deploy_params();
    test::json_patch(params.get(), "sites/0/routes", ("[" + routes + "]").c_str());
    std::string request = deploy_request(test::print_json(params.get()), 1);
    ASSERT_TRUE(c.send_raw(request));
    ASSERT_TRUE(c.read_until("\"result\": true, \"id\": 1", 60s));
    size_t loaded = test::resident_kib(d.pid());
    ASSERT_GT(loaded, before + 20000) << "the deployment should take tens of MB";
    c.request("undeploy", R"({"id": "dep1"})");
    ASSERT_TRUE(c.read_until("Undeployed"));
    c.request("version", "", "2");
    ASSERT_TRUE(c.read_until("\"id\": 2"));
    size_t after = test::resident_kib(d.pid());
    EXPECT_LT(after, before + (loaded - before) / 4)
        << "before " << before << " KiB, loaded " << loaded << " KiB, after " << after << " KiB";
}

} // namespace
