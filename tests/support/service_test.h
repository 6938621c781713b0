// Base of black-box tests that talk to one running daemon through one client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control_client.h"
#include "daemon.h"

namespace test {

class service_test : public ::testing::Test {
protected:
    std::unique_ptr<daemon_process> d;
    control_client c;

    // Starts the daemon with these arguments (the socket is added) and connects the client.
    void start(std::vector<std::string> args = {"-d", "-n", "-T"}) {
        daemon_options o;
        o.args = std::move(args);
        d = std::make_unique<daemon_process>(o);
        ASSERT_TRUE(c.connect_unix(d->socket_path()));
        ASSERT_TRUE(d->wait_for("Got control connection"));
    }
    void SetUp() override { start(); }

    // The next message of the client, which must be exactly this text.
    static void expect_line(control_client& client, const std::string& text) {
        auto line = client.read_line();
        ASSERT_TRUE(line) << "nothing received, expected " << text;
        EXPECT_EQ(*line, text);
    }
    void expect_line(const std::string& text) { expect_line(c, text); }

    // Nothing arrives before the answer to a marker request; once the marker's reply is in the
    // log, so is everything logged for the requests before it.
    void expect_quiet(control_client& client) {
        client.request("version", "", "424242");
        auto line = client.read_line();
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("\"id\": 424242"), std::string::npos) << *line;
        EXPECT_TRUE(d->wait_for("\"id\": 424242}>"));
    }
    void expect_quiet() { expect_quiet(c); }
};

} // namespace test
