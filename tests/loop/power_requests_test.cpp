// The hand-over of suspend and resume requests from the power-event thread to the prepare step,
// in-process at the seam: requests are made from another thread right between the two takes.
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon.h"
#include "defs.h"
#include "log.h"
#include "loop.h"
#include "native.h"

namespace {

class PowerRequests : public ::testing::Test {
protected:
    test::temp_dir dir;
    struct loop* lp = nullptr;

    void SetUp() override {
        log_init(LOG_LEVEL_INFO, dir.file("log").c_str(), 0);
        lp = loop_create(dir.file("s.sock").c_str(), LOOP_FLAG_TEST_MODE | LOOP_FLAG_DUMMY);
        ASSERT_NE(lp, nullptr);
    }
    void TearDown() override {
        loop_free(lp);
        log_destroy();
    }

    // One prepare step's hand-over, with `between` run by the power thread in its middle.
    void pass(void (*between)(struct loop*) = nullptr) {
        loop_act_on_power_requests(lp, loop_take_power_requests(lp, between));
    }
};

// What the power thread does for one sleep: the suspend, then the resume of the wake-up.
void sleep_and_wake(struct loop* lp) {
    std::thread([lp] {
        loop_suspend(lp);
        loop_resume(lp);
    }).join();
}

void wake(struct loop* lp) {
    std::thread([lp] { loop_resume(lp); }).join();
}

TEST_F(PowerRequests, ResumeArrivingBetweenTheTakesIsNotLost) {
    std::thread([this] { loop_suspend(lp); }).join();
    pass(wake);
    pass();
    EXPECT_EQ(lp->suspended, 0) << "the service stays suspended";
    EXPECT_EQ(lp->suspend_requested.load(), 0);
    EXPECT_EQ(lp->resume_requested.load(), 0);
}

TEST_F(PowerRequests, SleepAndWakeBetweenTheTakesEndResumed) {
    pass(sleep_and_wake);
    EXPECT_EQ(lp->suspended, 1); // the suspend is seen first...
    pass();
    EXPECT_EQ(lp->suspended, 0) << "...and its resume in the next pass";
    EXPECT_EQ(lp->skip_ticks, 2);
}

TEST_F(PowerRequests, SuspendAndResumeTakenTogetherAreAResume) {
    sleep_and_wake(lp);
    power_requests taken = loop_take_power_requests(lp);
    EXPECT_TRUE(taken.suspend);
    EXPECT_TRUE(taken.resume);
    loop_act_on_power_requests(lp, taken);
    EXPECT_EQ(lp->suspended, 0);
    EXPECT_EQ(lp->skip_ticks, 2);
    power_requests again = loop_take_power_requests(lp);
    EXPECT_FALSE(again.suspend || again.resume);
}

} // namespace
