// Preloaded into the daemon by the tests of a device whose offloads the kernel refuses: every
// TUNSETOFFLOAD that asks for one of the bits in REFUSE_TUN_OFFLOADS (hexadecimal; all bits when
// unset) fails with EINVAL, as on a kernel without them. Every other call goes to the C library.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <dlfcn.h>
#include <linux/if_tun.h>
#include <linux/ioctl.h>

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == TUNSETOFFLOAD) {
        const char* mask = std::getenv("REFUSE_TUN_OFFLOADS");
        unsigned long refused = mask != nullptr ? std::strtoul(mask, nullptr, 16) : ~0ul;
        if ((reinterpret_cast<unsigned long>(arg) & refused) != 0 || refused == ~0ul) {
            errno = EINVAL;
            return -1;
        }
    }
    using ioctl_fn = int (*)(int, unsigned long, void*);
    static auto next = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return next(fd, request, arg);
}
