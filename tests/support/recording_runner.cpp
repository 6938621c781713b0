/*
 * Stands in as the process's command runner while it lives: construction installs it and keeps the
 * runner it displaced, destruction puts that one back, so nested runners must end in reverse
 * order.
 */
#include "recording_runner.h"

namespace test {

recording_runner::recording_runner() {
    previous_ = command_runner_install(this);
}

recording_runner::~recording_runner() {
    command_runner_install(previous_);
}

command_result recording_runner::run(const host_command& cmd) {
    // The responder is copied under the lock and called outside it, so a responder may itself call
    // respond, commands or clear without deadlocking on the non-recursive mutex.
    std::function<command_result(const host_command&)> f;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        commands_.push_back(cmd);
        f = respond_;
    }
    return f ? f(cmd) : result(0);
}

void recording_runner::respond(std::function<command_result(const host_command&)> f) {
    std::lock_guard<std::mutex> lock(mutex_);
    respond_ = std::move(f);
}

std::vector<host_command> recording_runner::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

std::vector<std::string> recording_runner::texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> t;
    for (const host_command& c : commands_)
        t.push_back(c.text);
    return t;
}

void recording_runner::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
}

command_result result(int status, std::string out) {
    command_result r;
    r.status = status;
    r.out = std::move(out);
    return r;
}

} // namespace test
