// The TLS library's set-up for the whole process: start-up once, the FIPS provider when asked
// for, the rdrand engine, and the clean-up at the very end.
#pragma once

// Whether start-up opens the debug BIOs on stderr and stdout (before loop_ssl_init).
void loop_ssl_set_debug(bool on);

// Sets the TLS library up once per process.
void loop_ssl_init(bool fips);
[[nodiscard]] bool loop_fips_enabled();

// Releases what loop_ssl_init set up (nothing when it never ran).
void loop_ssl_destroy();
