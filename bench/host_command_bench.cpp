// Cost of the host back end's commands: one spawned command, one route added and deleted through
// the route program, and one route listing read back, on a private network namespace (root).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "command.h"
#include "device-tun.h"
#include "native.h"

namespace {

std::string osx_dir() {
    std::string driver = CORVALE_DRIVER_PATH;
    return driver.substr(0, driver.rfind('/')) + "/osx/";
}

int run(const std::vector<std::string>& argv) {
    host_command cmd;
    cmd.argv = argv;
    cmd.text = argv[0];
    return command_runner_spawning().run(cmd).status;
}

void spawn_true(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(run({"/bin/true"}));
}
BENCHMARK(spawn_true)->Unit(benchmark::kMicrosecond);

void route_add_delete(benchmark::State& state) {
    std::string route = osx_dir() + "route";
    for (auto _ : state) {
        if (run({route, "-n", "add", "-net", "10.1.0.0/16", "-interface", "utun0"}) != 0 ||
            run({route, "-n", "delete", "-net", "10.1.0.0/16", "-interface", "utun0"}) != 0) {
            state.SkipWithError("route command failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(route_add_delete)->Unit(benchmark::kMillisecond);

// The host's listing with as many routes as the argument, read and parsed.
void route_listing(benchmark::State& state) {
    std::string batch = "/tmp/corvale-bench-routes-" + std::to_string(getpid());
    FILE* f = std::fopen(batch.c_str(), "w");
    for (int64_t i = 0; i < state.range(0); ++i)
        std::fprintf(f, "route add 10.%d.%d.0/24 dev utun0\n", int(i / 256 % 256), int(i % 256));
    std::fclose(f);
    std::string cmd = "ip route flush dev utun0; ip -batch " + batch;
    if (std::system(cmd.c_str()) != 0)
        state.SkipWithError("cannot add the routes");
    std::remove(batch.c_str());
    size_t n = 0;
    for (auto _ : state) {
        host_command c;
        c.argv = {osx_dir() + "get_routes", "inet"};
        c.text = "get_routes";
        n = native_parse_route_listing(AF_INET, command_run(c).out).size();
    }
    state.counters["routes"] = static_cast<double>(n);
}
BENCHMARK(route_listing)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Everything happens on a network namespace of the benchmark's own, gone when it ends.
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare (the benchmark needs root)");
        return 1;
    }
    tun_device dev;
    if (std::system("ip link set lo up") != 0 || !tun_open(&dev) ||
        std::system("ip link set utun0 up") != 0) {
        std::fprintf(stderr, "cannot set up the tunnel device\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
