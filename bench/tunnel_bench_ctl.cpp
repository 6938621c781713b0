// The tunnel benchmark's helper (bench/tunnel_bench.sh): the certificates and deploy requests of
// one run, and the client program that keeps a deployment alive while the run measures it.
//
//   tunnel_bench_ctl prepare DIR GATEWAY_IP TUNNEL_IP ROUTE...
//       writes DIR/ca.pem, DIR/server.pem and DIR/server.key (a gateway certificate for
//       GATEWAY_IP issued by the test CA) and DIR/deploy-tls.json, DIR/deploy-dtls.json (a site
//       with the tunnel address and routes, one gateway at GATEWAY_IP:443 over TLS or DTLS).
//   tunnel_bench_ctl deploy SOCKET FILE
//       connects to the daemon, sends the deploy request in FILE and stays connected (the
//       daemon releases the device when its client goes) until it is killed or the daemon
//       closes the channel; the daemon's messages go to standard error.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "certs.h"
#include "control_client.h"
#include "deploy_params.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: tunnel_bench_ctl prepare DIR GATEWAY_IP TUNNEL_IP ROUTE...\n"
                         "       tunnel_bench_ctl deploy SOCKET FILE\n");
    return 2;
}

int prepare(const std::string& dir, const std::string& gateway_ip, const std::string& tunnel_ip,
            const std::vector<std::string>& routes) {
    const test::cert_fixtures& c = test::certs();
    test::cert_options o;
    o.common_name = "gateway.test";
    o.server = true;
    o.ip_addresses = {gateway_ip};
    test::key_and_cert server = c.ca.issue(o, c.server.key.get());
    if (!test::write_file(dir + "/ca.pem", test::pem_of(c.ca.cert())) ||
        !test::write_file(dir + "/server.pem", test::pem_of(server.cert.get())) ||
        !test::write_file(dir + "/server.key", test::pem_of(server.key.get()))) {
        std::fprintf(stderr, "cannot write the certificates to %s\n", dir.c_str());
        return 1;
    }
    std::string route_list;
    for (const std::string& r : routes)
        route_list += (route_list.empty() ? "" : ", ") + test::json_string(r);
    for (const char* protocol : {"tls", "dtls"}) {
        test::json_ptr p = test::base_deploy_params();
        test::json_patch(p.get(), "sites/0/gateways/0/address",
                         test::json_string(gateway_ip + ":443").c_str());
        test::json_patch(p.get(), "sites/0/gateways/0/protocol",
                         test::json_string(protocol).c_str());
        test::json_patch(p.get(), "sites/0/ip4", test::json_string(tunnel_ip).c_str());
        test::json_patch(p.get(), "sites/0/routes", ("[" + route_list + "]").c_str());
        if (!test::write_file(dir + "/deploy-" + protocol + ".json", test::print_json(p.get()))) {
            std::fprintf(stderr, "cannot write the deploy request to %s\n", dir.c_str());
            return 1;
        }
    }
    return 0;
}

int deploy(const std::string& socket, const std::string& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::string params = text.str();
    if (params.empty()) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    test::control_client c;
    if (!c.connect_unix(socket) || !c.request("deploy", params, "1")) {
        std::fprintf(stderr, "cannot reach the daemon at %s\n", socket.c_str());
        return 1;
    }
    for (;;) {
        std::optional<std::string> line = c.read_line(std::chrono::hours(24));
        if (!line)
            return 0;
        std::fprintf(stderr, "%s\n", line->c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 5 && args[0] == "prepare")
        return prepare(args[1], args[2], args[3], {args.begin() + 4, args.end()});
    if (args.size() == 3 && args[0] == "deploy")
        return deploy(args[1], args[2]);
    return usage();
}
