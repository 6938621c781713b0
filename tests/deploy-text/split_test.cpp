// Controller texts and the DNS-server entries of search domains, split into their parts.
#include <string>

#include <gtest/gtest.h>

#include "deploy-text.h"

namespace {

// One controller text and what splitting it should give. The port is -1 when the text names none.
// For refused texts the scheme, host and port are placeholders that are never compared.
struct spec_case {
    const char* text;
    bool ok;
    const char* scheme; // null: none
    const char* host;
    int port;
};

// Each text goes through parse_host_spec. The pairs differ in one detail: "ctrl/a/b" splits with
// host "ctrl/a", but "ctrl:8443/a/b" is refused once a port is present; "ctrl:65535" is taken and
// "ctrl:65536" and "ctrl:0" are not.
TEST(HostSpec, SplitsControllerTexts) {
    const spec_case cases[] = {
        {"x://ctrl:8443/admin", true, "x", "ctrl", 8443},
        {"https://ctrl.example", true, "https", "ctrl.example", -1},
        {"[fd00::1]:443", true, nullptr, "fd00::1", 443},
        {"[fd00::1]", true, nullptr, "fd00::1", -1},
        {"fd00::1", true, nullptr, "fd00::1", -1},
        {"ctrl", true, nullptr, "ctrl", -1},
        {"ctrl:1", true, nullptr, "ctrl", 1},
        {"ctrl:65535", true, nullptr, "ctrl", 65535},
        {"ctrl.example:8443/portal", true, nullptr, "ctrl.example", 8443},
        // Only the last path segment goes.
        {"ctrl/a/b", true, nullptr, "ctrl/a", -1},
        {"ctrl:8443/a/b", false, nullptr, nullptr, 0},
        // A colon that does not begin "://" is no scheme.
        {"ctrl:443://x", false, nullptr, nullptr, 0},
        {"ctrl:0", false, nullptr, nullptr, 0},
        {"ctrl:65536", false, nullptr, nullptr, 0},
        {"ctrl:84a", false, nullptr, nullptr, 0},
        {"ctrl:", false, nullptr, nullptr, 0},
        {"ctrl:99999999999999999999", false, nullptr, nullptr, 0},
        {"[fd00::1]x", false, nullptr, nullptr, 0},
        {"[fd00::1]:", false, nullptr, nullptr, 0},
        {"[fd00::1", false, nullptr, nullptr, 0},
        {"[", false, nullptr, nullptr, 0},
        {"x://", false, nullptr, nullptr, 0},
        {"", false, nullptr, nullptr, 0},
        // Split, but without a host: the deploy request refuses these.
        {":443", true, nullptr, "", 443},
        {"[]", true, nullptr, "", -1},
    };
    for (const spec_case& c : cases) {
        // parse_host_spec takes a writable char*, so each case gets its own copy. The results are
        // compared while that copy is still alive.
        std::string copy = c.text;
        // A non-null start value, so a null scheme afterwards shows the function wrote null rather
        // than leaving its output untouched.
        char* scheme = reinterpret_cast<char*>(1);
        char* host = nullptr;
        int port = 0;
        bool ok = parse_host_spec(copy.data(), &scheme, &host, &port);
        ASSERT_EQ(ok, c.ok) << c.text;
        // After a refusal only the verdict counts; the outputs are not compared.
        if (!ok)
            continue;
        if (c.scheme == nullptr)
            EXPECT_EQ(scheme, nullptr) << c.text;
        else
            EXPECT_STREQ(scheme, c.scheme) << c.text;
        EXPECT_STREQ(host, c.host) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    // A null text is refused, here with null output pointers as well.
    EXPECT_FALSE(parse_host_spec(nullptr, nullptr, nullptr, nullptr));
}

TEST(HostSpec, SplitsDnsServerEntries) {
    // The text after the "dns.server." prefix, whether it splits, and the address and domain
    // expected even when it does not.
    struct entry_case {
        const char* rest; // after "dns.server."
        bool ok;
        const char* address;
        const char* domain;
    };
    const entry_case cases[] = {
        {"10.1.1.1.corp.example", true, "10.1.1.1", "corp.example"},
        {"10.1.1.1.default", true, "10.1.1.1", "default"},
        {"10.1.1.1", false, "10.1.1.1", ""},
        {"10.1.1.1.", true, "10.1.1.1", ""},
        {"fd00::1.corp.example", true, "fd00::1", "corp.example"},
        {"fd00::1", false, "fd00::1", ""},
        // The address is cut by the rule, whether it parses or not.
        {"1.2.3.corp.example", true, "1.2.3.corp", "example"},
        {"", false, "", ""},
    };
    for (const entry_case& c : cases) {
        std::string address = "x", domain = "x";
        // A dotted address takes the first four dot-separated parts, as "1.2.3.corp.example"
        // giving "1.2.3.corp" and "example" shows. An address with nothing after it is refused,
        // while a trailing dot gives an empty domain and is accepted.
        EXPECT_EQ(deployment_dns_server_entry_split(c.rest, address, domain), c.ok) << c.rest;
        EXPECT_EQ(address, c.address) << c.rest;
        EXPECT_EQ(domain, c.domain) << c.rest;
    }
}

} // namespace
