// Small helpers used across the service: zero-before-free, descriptors, libuv errors.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <unistd.h>
#include <uv.h>

// Allocates a record zero-filled (value-initialised).
template <class T, class... A> [[nodiscard]] T* util_record_new(A&&... args) {
    void* mem = ::operator new(sizeof(T));
    std::memset(mem, 0, sizeof(T));
    return new (mem) T{std::forward<A>(args)...};
}

// Releases a record made by util_record_new: members are destroyed first, then every byte of the
// record is overwritten with zeros, so no key or address survives in freed memory.
template <class T> void util_secure_free(T* p) noexcept {
    if (p == nullptr)
        return;
    p->~T();
    OPENSSL_cleanse(static_cast<void*>(p), sizeof(T));
    ::operator delete(static_cast<void*>(p));
}

// An allocator that overwrites every block with zeros before it goes back: a buffer that grows
// or is released leaves no copy of what it held (bundles, keys, tokens) in freed memory.
template <class T> struct wiping_allocator {
    using value_type = T;
    wiping_allocator() noexcept = default;
    template <class U> wiping_allocator(const wiping_allocator<U>&) noexcept {}
    [[nodiscard]] T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        OPENSSL_cleanse(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U> bool operator==(const wiping_allocator<U>&) const noexcept { return true; }
};

// A text buffer whose every released block is wiped.
using wiped_string = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;
// Bytes whose every released block is wiped: decoded bundles with their private key, messages
// that may carry a client's tokens.
using wiped_bytes = std::vector<uint8_t, wiping_allocator<uint8_t>>;

// Wipes a string's bytes before it is dropped (keys, tokens, bundles).
template <class A>
void util_secure_clear(std::basic_string<char, std::char_traits<char>, A>& s) noexcept {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
    s.clear();
    s.shrink_to_fit();
}

// Text of an event-library error: the library's own text, or the system's text for the same
// number when the library only knows it as "Unknown system error".
[[nodiscard]] inline const char* util_error_text(int err) noexcept {
    const char* text = uv_strerror(err);
    if (std::strncmp(text, "Unknown system error", 20) == 0 && err < 0)
        return std::strerror(-err);
    return text;
}

// Move-only owner of a file descriptor.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) noexcept : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept {
        if (this != &o)
            reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Runs a function at scope exit unless dismissed; undoes half-done work on early returns.
template <class F> class scope_guard {
public:
    explicit scope_guard(F f) noexcept : f_(std::move(f)) {}
    scope_guard(const scope_guard&) = delete;
    scope_guard& operator=(const scope_guard&) = delete;
    ~scope_guard() {
        if (armed_)
            f_();
    }
    void dismiss() noexcept { armed_ = false; }

private:
    F f_;
    bool armed_ = true;
};

// printf-style formatting into a new string of whatever length it takes.
[[nodiscard]] inline std::string util_vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}
[[nodiscard]] inline std::string util_format_text(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
inline std::string util_format_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = util_vformat(format, args);
    va_end(args);
    return text;
}

// Bounded copy into a fixed text field, always terminated.
template <size_t N> void util_copy_text(char (&dst)[N], const char* src) noexcept {
    std::snprintf(dst, N, "%s", src ? src : "");
}
