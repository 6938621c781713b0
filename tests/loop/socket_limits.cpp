// Preloaded into the daemon by the tests of a system that limits its sockets: SO_RCVBUF is capped
// at CAP_RCVBUF bytes (as net.core.rmem_max caps it; the default system's limit when unset),
// SO_RCVBUFFORCE fails with EPERM when REFUSE_RCVBUFFORCE is set (as for a process without the
// right to pass the limit), and UDP_GRO fails with ENOPROTOOPT when REFUSE_UDP_GRO is set (as on
// a kernel without it). Every other call goes to the C library.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    using setsockopt_fn = int (*)(int, int, int, const void*, socklen_t);
    static auto next = reinterpret_cast<setsockopt_fn>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && name == SO_RCVBUFFORCE && std::getenv("REFUSE_RCVBUFFORCE")) {
        errno = EPERM;
        return -1;
    }
    if (level == SOL_UDP && name == UDP_GRO && std::getenv("REFUSE_UDP_GRO")) {
        errno = ENOPROTOOPT;
        return -1;
    }
    if (level == SOL_SOCKET && name == SO_RCVBUF && length == sizeof(int)) {
        const char* cap_text = std::getenv("CAP_RCVBUF");
        int cap = cap_text != nullptr ? std::atoi(cap_text) : 212992;
        int size = 0;
        std::memcpy(&size, value, sizeof size);
        if (size > cap)
            size = cap;
        return next(fd, level, name, &size, sizeof size);
    }
    return next(fd, level, name, value, length);
}
