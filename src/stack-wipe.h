// Overwriting the stack below the caller's frame once a piece of work with secrets in it is
// done: the frames of a request's handling (its parse, the certificate and key decoding, the
// lines formatted about it) stay in those bytes until later calls happen to reach as deep,
// and a token or key among them would outlive the request.
#pragma once

#include <cstddef>

// Deeper than any request's handling goes, with room: the log formats a line in 16 KiB of its
// own, and the TLS library's decoding adds its frames beneath the handler's.
inline constexpr size_t STACK_WIPE_BYTES = 128 * 1024;

// Wipes STACK_WIPE_BYTES of the stack just below the caller's frame.
void stack_wipe_below() noexcept;
