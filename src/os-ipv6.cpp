#include "os-ipv6.h"

#include <atomic>
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace {

// Set once an IPv6 probe has found the family unsupported; read by worker threads too (the
// firewall verification), and only ever goes from false to true.
std::atomic<bool> ipv6_unsupported{false};
// The answer of the last probe that could be made: a probe that fails for want of descriptors
// or buffers says nothing about the host, and gets this answer instead.
std::atomic<bool> ipv6_last_answer{true};

} // namespace

bool os_has_ipv6() {
    if (ipv6_unsupported)
        return false;
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        // Only an unsupported family is a lasting answer; a shortage of descriptors or buffers
        // passes.
        if (errno == EAFNOSUPPORT || errno == EPFNOSUPPORT || errno == EPROTONOSUPPORT) {
            ipv6_unsupported = true;
            return false;
        }
        return ipv6_last_answer.load();
    }
    close(fd);
    ipv6_last_answer = true;
    return true;
}
