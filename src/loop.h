// The service driver: start-up, the event loop's prepare step and timer, and the stop and power
// requests.
#pragma once

#include "records.h"

// Start-up: log, banner, DNS name cache, version block.
void loop_init(int level, const char* log_file, uint32_t flags);

// Creates the service record; null when the control channel cannot be set up or another
// service already answers on the endpoint (the cause is logged).
[[nodiscard]] struct loop* loop_create(const char* endpoint, uint32_t flags);

// Chooses the platform operations table from the current flag word.
void loop_setup_native_api(struct loop* lp);

// Gives the lower layers the call-backs through which they hand up what they found, as they
// call nothing above themselves: the device's batches and failures go to the packet dispatch
// (loop-packets.h), the host facilities' outcomes to the sites (host-outcomes.h). loop_create
// calls it, and so do the tests' hand-made records.
void loop_connect_layers(struct loop* lp);

// Runs the event loop until a stop request has been carried out.
void loop_run(struct loop* lp);

// Closes every handle of the record, waits for their close callbacks, closes the event loop and
// releases the record.
void loop_free(struct loop* lp);

// Final clean-up after the record is gone: interface list, name cache, back end, TLS, log.
void loop_destroy();

// Requests from other threads and from the signal handler: set a flag, wake the loop.
void loop_stop(struct loop* lp) noexcept;
void loop_suspend(struct loop* lp) noexcept;
void loop_resume(struct loop* lp) noexcept;
void network_change_detected(void* lp) noexcept;

// The suspend and resume requests that one prepare step takes up, each taken once (an atomic
// exchange) so that a request made meanwhile is never cleared unseen. `between` runs after the
// first request is taken and before the second; it is for tests of that hand-over.
struct power_requests {
    bool suspend;
    bool resume;
};
[[nodiscard]] power_requests loop_take_power_requests(struct loop* lp,
                                                      void (*between)(struct loop*) = nullptr);
// Closes every tunnel with "Resumed" (a resume, also together with its suspend) or "Suspended".
void loop_act_on_power_requests(struct loop* lp, power_requests taken);

// The timer's check of every deployment, once a second, and of the resets still owed (also with
// no deployment left).
void loop_check_deployments(struct loop* lp);

// Step 5 of the timer, the host's own addresses (loop-addresses.cpp). Returns false when the
// rest of the tick is to be skipped.
[[nodiscard]] bool loop_check_address_change(struct loop* lp);
// Forgets the last scan (at clean-up).
void loop_forget_addresses();
