// The probe of the host's IPv6 support. Safe on any thread.
#pragma once

// Whether an IPv6 datagram socket can be created. Once the probe has failed because the family
// is not supported, the answer stays false for the rest of the run; a probe that fails for any
// other reason (no descriptor left) gives the last answer a probe could give.
[[nodiscard]] bool os_has_ipv6();
