// Knock timing. The interval is one value for the whole process that only grows, so this test
// lives in an executable of its own: its first knock thread is the process's first.
#include "spa_test_support.h"

#include <gtest/gtest.h>
#include <thread>

using namespace spa_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Arrival times (ms since t0) of the next n knocks.
std::vector<double> arrivals(UdpListener& l, size_t n, Clock::time_point t0) {
    std::vector<double> at;
    while (at.size() < n && l.receive(3s)) {
        at.push_back(ms_since(t0));
    }
    return at;
}

// Machines running tests side by side (two cores, sanitizers) are noisy: a late wake-up is
// allowed generously, an early one never. The upper bound still tells 800 from a doubling
// that went on to 1600.
void expect_gap(double gap, double expected, size_t index) {
    EXPECT_GE(gap, 0.9 * expected - 20) << "gap " << index;
    EXPECT_LE(gap, 1.5 * expected + 300) << "gap " << index;
}

TEST(SpaKnockTiming, FirstThreadBacksOffThenEveryThreadKnocksEvery800ms) {
    NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    UdpListener dns("127.0.0.1", 53);
    ASSERT_TRUE(dns.ok());
    CtxPtr ctx = make_ctx("udp-tcp");

    // First thread: passes at about 0, 100, 300, 700 and 1500 ms, then every 800 ms.
    Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", true));
    std::vector<double> at = arrivals(dns, 7, t0);
    ASSERT_EQ(at.size(), 7u);
    EXPECT_LT(at[0], 1500); // at once, give or take a busy scheduler
    const double expected_gaps[] = {100, 200, 400, 800, 800, 800};
    for (size_t i = 0; i + 1 < at.size(); ++i) {
        expect_gap(at[i + 1] - at[i], expected_gaps[i], i);
    }

    // A stop during the 800 ms wait ends the thread within a few of its 10 ms steps.
    std::this_thread::sleep_for(200ms);
    Clock::time_point stop_begin = Clock::now();
    spa_udp_stop(ctx.get());
    EXPECT_LT(ms_since(stop_begin), 300);
    EXPECT_TRUE(log_has("[site-a] Stopped sending SPA-DNS/DTLS packets"));
    EXPECT_FALSE(dns.receive(100ms));

    // A later thread starts at the interval the first one reached.
    t0 = Clock::now();
    ASSERT_TRUE(spa_udp_start(ctx.get(), "127.0.0.1", true));
    at = arrivals(dns, 3, t0);
    spa_udp_stop(ctx.get());
    ASSERT_EQ(at.size(), 3u);
    EXPECT_LT(at[0], 1500); // at once, give or take a busy scheduler
    expect_gap(at[1] - at[0], 800, 0);
    expect_gap(at[2] - at[1], 800, 1);
}

} // namespace
