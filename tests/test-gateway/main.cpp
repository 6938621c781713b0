// The test gateway: the other end of the service's tunnels, a real process that tests start.
// See options.cpp for the command line, commands.h for the commands and gwlog.h for the log.
#include <csignal>

#include <unistd.h>

#include <openssl/ssl.h>

#include "gateway.h"
#include "gwlog.h"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<gw::options> opts = gw::parse_options(argc, argv);
    if (!opts)
        return 2;
    OPENSSL_init_ssl(0, nullptr);
    int rc = 0;
    {
        gw::gateway g(std::move(*opts));
        std::string error;
        if (!g.start(&error)) {
            // Half-made listeners are not worth an orderly close: the process ends here.
            gw::log_line("error").text("text", error).emit();
            gw::log_line("exit").kvi("status", 1).emit();
            _exit(1);
        } else {
            uv_run(g.loop, UV_RUN_DEFAULT);
        }
    }
    gw::log_line("exit").kvi("status", rc).emit();
    return rc;
}
