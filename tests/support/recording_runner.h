// A command runner for tests: records every command the back end would run and answers with a
// scripted result instead of starting anything. It installs itself while it lives.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "command.h"

namespace test {

class recording_runner final : public command_runner {
public:
    recording_runner();
    ~recording_runner() override;
    recording_runner(const recording_runner&) = delete;
    recording_runner& operator=(const recording_runner&) = delete;

    command_result run(const host_command& cmd) override;

    // Decides each command's result; by default every command succeeds with no output.
    void respond(std::function<command_result(const host_command&)> f);
    // The commands so far, oldest first.
    [[nodiscard]] std::vector<host_command> commands() const;
    // Their log texts.
    [[nodiscard]] std::vector<std::string> texts() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<host_command> commands_;
    std::function<command_result(const host_command&)> respond_;
    command_runner* previous_ = nullptr;
};

// A result with the given status and standard output.
[[nodiscard]] command_result result(int status, std::string out = {});

} // namespace test
