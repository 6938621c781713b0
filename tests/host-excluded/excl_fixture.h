// A service record on the recording back end for tests of explicit routes: the tunnel device
// counts as open under the name "utun9" with an IPv4 and an IPv6 address, the clock and the name
// resolver are the test's, and the saved copy lives in the test's own directory. Deployments,
// sites and gateways are made with the record builder.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <netdb.h>
#include <routing.h>
#include <uv.h>

#include "daemon.h"
#include "dns-cache.h"
#include "fake_native.h"
#include "host-excluded.h"
#include "host-explicit-routes.h"
#include "log.h"
#include "record_builder.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace test {

class excl_fixture : public ::testing::Test {
public:
    // The clock in seconds; the service's clock counts far from 0.
    static constexpr uint64_t EPOCH = 2000000000;
    struct loop* lp = nullptr;
    control_conn* conn = nullptr;

    std::vector<pending_lookup> lookups; // started, not completed
    int resolve_error = 0;               // what the next resolver starts return

protected:
    temp_dir dir;
    void SetUp() override;
    void TearDown() override;

    static void clock_set(uint64_t seconds);
    static void advance(uint64_t seconds);

    control_conn* add_conn();
    deployment* add_deployment(const char* id, std::vector<std::string> controllers = {},
                               control_conn* owner = nullptr);
    site* add_site(deployment* dep, const char* id, const std::vector<std::string>& gateway_hosts,
                   route_set excluded = {});
    // Releases one deployment as undeploy does.
    void free_deployment(deployment* dep);

    // Completes the oldest pending look-up with address literals, or fails it with a status.
    void complete_lookup(const std::vector<std::string>& addresses);
    void fail_lookup(int status);

    // The once-a-second steps of the excluded routes: check, readiness, apply.
    void drive(deployment* dep);

    // The recorded explicit-route calls ("add 10.1.2.3/32 gw=192.168.1.1 if=en0"), oldest first,
    // and forgetting them.
    [[nodiscard]] static std::vector<std::string> gw_calls();
    static void clear_calls() { fake().clear_calls(); }

    [[nodiscard]] std::string saved_path() const { return dir.file("excl-routes"); }
    [[nodiscard]] std::string saved() const;
    [[nodiscard]] std::string log_text() const;
    [[nodiscard]] size_t log_count(const std::string& text) const;
};

// An os_route with a metric.
[[nodiscard]] os_route route_with_metric(const char* dest, unsigned prefix, const char* gateway,
                                         const char* ifname, uint32_t metric);

} // namespace test
