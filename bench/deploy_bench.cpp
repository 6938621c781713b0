// Work that a control request does on the event loop, in-process: building large deployments
// (an express-connector site with thousands of gateways, long DNS lists) and taking in a request
// that arrives a byte at a time. While it runs the loop serves nothing else, so each must stay
// within tens of milliseconds.
#include <string>

#include <benchmark/benchmark.h>
#include <cjson/cJSON.h>

#include "certs.h"
#include "client_env.h"
#include "control.h"
#include "deploy.h"
#include "deploy_params.h"
#include "log.h"
#include "native.h"
#include "records.h"
#include "site.h"
#include "util.h"

namespace {

// A service record and one client, without a socket.
struct env : test::client_env {
    using client_env::client_env;

    void build(benchmark::State& state, const cJSON* params) {
        for (auto _ : state) {
            deployment_request req{};
            deploy_refusal why{};
            if (!deployment_check_params(params, &req, why)) {
                state.SkipWithError(why.message.c_str());
                return;
            }
            deployment* dep = deployment_build(conn, req, why);
            if (dep == nullptr) {
                state.SkipWithError(why.message.c_str());
                return;
            }
            state.PauseTiming();
            deployment_free(dep);
            state.ResumeTiming();
        }
    }
};

void BM_deploy_express_gateways(benchmark::State& state) {
    (void)test::certs();
    test::json_ptr params = test::base_deploy_params();
    std::string gateways = "[";
    for (int i = 0; i < state.range(0); ++i)
        gateways += (i ? ", " : "") + std::string(R"({"id": "g)") + std::to_string(i) +
                    R"(", "address": "gw)" + std::to_string(i) +
                    R"(.test", "protocol": "tls", "weight": 1})";
    test::json_patch(params.get(), "sites/0/gateways", (gateways + "]").c_str());
    env e(LOOP_FLAG_DUMMY | LOOP_FLAG_CONNECTOR | LOOP_FLAG_EXPRESS_CONNECTOR);
    e.build(state, params.get());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_deploy_express_gateways)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);

void BM_deploy_dns_entries(benchmark::State& state) {
    (void)test::certs();
    test::json_ptr params = test::base_deploy_params();
    std::string servers = "[", domains = "[";
    for (int i = 0; i < state.range(0); ++i) {
        std::string n = std::to_string(i);
        servers += (i ? ", \"10." : "\"10.") + std::to_string(i >> 16 & 255) + "." +
                   std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + "\"";
        domains += (i ? ", \"d" : "\"d") + n + ".corp.test\"";
    }
    test::json_patch(params.get(), "dns-servers", (servers + "]").c_str());
    test::json_patch(params.get(), "dns-search-domains", (domains + "]").c_str());
    env e(LOOP_FLAG_DUMMY);
    e.build(state, params.get());
    state.SetItemsProcessed(state.iterations() * state.range(0) * 2);
}
BENCHMARK(BM_deploy_dns_entries)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// A 1 MiB request (an unknown method, refused after it is taken in) fed a byte at a time, as a
// client writing it byte by byte would make the service read it.
void BM_request_byte_at_a_time(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::string request = R"({"jsonrpc": "2.0", "method": "frobnicate", "params": {"pad": ")" +
                          std::string(size, 'p') + "\"}}\n";
    env e(LOOP_FLAG_DUMMY);
    for (auto _ : state) {
        for (char c : request)
            control_feed(e.conn, &c, 1);
        state.PauseTiming();
        util_secure_clear(e.conn->out_buf);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(request.size()));
}
BENCHMARK(BM_request_byte_at_a_time)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Lines about the requests go nowhere: no sink is opened.
    log_init(LOG_LEVEL_ERROR, nullptr, 0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    log_destroy();
    return 0;
}
