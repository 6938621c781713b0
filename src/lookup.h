// Completion of a name look-up that the resolver or the DNS name cache answered: the steps every
// owner of a look-up (a gateway, an excluded host) takes alike, before what it does with the
// addresses. Loop thread only.
#pragma once

#include <cstdint>
#include <string>

#include <netdb.h>
#include <uv.h>

#include "dns-cache.h"
#include "util.h"

// Releases a finished look-up's address chain the way it was made: a chain from the name cache
// with free_ai, one from the resolver with uv_freeaddrinfo. Null is ignored.
void lookup_release(addrinfo* result, bool cached) noexcept;

// Where the owner record of a look-up keeps what its completion reads and clears.
template <class Owner> struct lookup_fields {
    std::string Owner::*name;        // the name looked up
    uint8_t Owner::*busy;            // set while the look-up runs
    uint8_t Owner::*cached;          // the name cache gave the answer
    uint8_t Owner::*release_pending; // the owner went away while the look-up ran
    void (*release)(Owner* owner);   // releases such an owner
};

// The completion of a look-up whose owner is req->data (null: the chain is only released). The
// chain is released when this returns; busy is cleared; an owner whose release is pending is
// released and nothing else happens; otherwise a resolver answer (status 0) joins the name cache
// and answered(owner, status, result) does the rest.
template <class Owner, class Answered>
void lookup_complete(const lookup_fields<Owner>& f, uv_getaddrinfo_t* req, int status,
                     addrinfo* result, Answered&& answered) noexcept {
    auto* owner = static_cast<Owner*>(req->data);
    bool cached = owner != nullptr && owner->*f.cached;
    scope_guard release([&] { lookup_release(result, cached); });
    if (owner == nullptr)
        return;
    owner->*f.busy = 0;
    if (owner->*f.release_pending) {
        f.release(owner);
        return;
    }
    if (status == 0 && !cached)
        dns_cache_update((owner->*f.name).c_str(), result);
    answered(owner, status, result);
}
