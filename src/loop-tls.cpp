// The rdrand engine has no non-deprecated interface in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "loop-tls.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <openssl/engine.h>

#include "defs.h"
#include "log.h"

namespace {

// Set by the first loop_ssl_init. A later call returns at once, and loop_ssl_destroy does nothing
// while this is false.
bool ssl_init = false;
bool ssl_fips = false;
// Holds the rdrand engine only once it is initialised and set as the default RNG; loop_ssl_destroy
// releases it.
ENGINE* rdrand_engine = nullptr;
bool ssl_debug = false;
// These BIOs are made only when debug was switched on before loop_ssl_init.
BIO* bio_err = nullptr;
BIO* bio_s_out = nullptr;

} // namespace

// Only loop_ssl_init reads this, so a call made after start-up has no effect.
void loop_ssl_set_debug(bool on) {
    ssl_debug = on;
}

void loop_ssl_init(bool fips) {
    if (ssl_init)
        return;
    ssl_init = true;
    if (fips) {
        // The FIPS provider replaces the default one; without it nothing is switched.
        OSSL_PROVIDER* prov = OSSL_PROVIDER_load(nullptr, "fips");
        // FIPS counts as enabled only when the provider loads and the default properties switch to
        // it. Otherwise the provider is unloaded and its errors are cleared.
        if (prov != nullptr && EVP_default_properties_enable_fips(nullptr, 1) == 1) {
            ssl_fips = true;
            log_logf(LOG_LEVEL_INFO, "FIPS mode enabled, self test passed");
        } else {
            if (prov != nullptr)
                OSSL_PROVIDER_unload(prov);
            ERR_clear_error();
            log_logf(LOG_LEVEL_INFO, "Failed to enable FIPS mode");
        }
    }
    // OpenSSL 3 locks internally: the per-slot mutexes of older releases are not needed.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS |
                         OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS |
                         OPENSSL_INIT_NO_LOAD_CONFIG,
                     nullptr);
    log_logf(LOG_LEVEL_INFO, "This product includes software developed by the OpenSSL Project "
                             "for use in the OpenSSL Toolkit (http://www.openssl.org/)");
    log_logf(LOG_LEVEL_INFO, "Using %s (0x%lx) FIPS enabled: %s", OpenSSL_version(OPENSSL_VERSION),
             static_cast<unsigned long>(OpenSSL_version_num()), ssl_fips ? "yes" : "no");
    // With USE_VALGRIND set, the rdrand engine is never tried.
    if (std::getenv("USE_VALGRIND") == nullptr) {
        ENGINE_load_rdrand();
        ENGINE* e = ENGINE_by_id("rdrand");
        if (e != nullptr) {
            // Each failed step releases what was taken: ENGINE_finish undoes ENGINE_init, and
            // ENGINE_free drops the reference from ENGINE_by_id.
            if (ENGINE_init(e) == 1) {
                if (ENGINE_set_default(e, ENGINE_METHOD_RAND) == 1) {
                    rdrand_engine = e;
                    log_logf(LOG_LEVEL_INFO, "Using 'rdrand' RNG");
                } else {
                    ENGINE_finish(e);
                    ENGINE_free(e);
                }
            } else {
                ENGINE_free(e);
            }
        }
        // Clears the errors of a failed rdrand lookup or set-up, so later TLS calls do not find
        // them on the queue.
        ERR_clear_error();
    }
    // Draws 64 bytes once so the RNG is set up during start-up, then wipes them.
    unsigned char scratch[64];
    (void)RAND_bytes(scratch, sizeof scratch);
    OPENSSL_cleanse(scratch, sizeof scratch);
    if (ssl_debug) {
        bio_err = BIO_new_fp(stderr, BIO_NOCLOSE);
        bio_s_out = BIO_new_fp(stdout, BIO_NOCLOSE);
    }
}

bool loop_fips_enabled() {
    return ssl_fips;
}

void loop_ssl_destroy() {
    if (!ssl_init)
        return;
    BIO_free(bio_err);
    BIO_free(bio_s_out);
    bio_err = bio_s_out = nullptr;
    // The thread's state and the engine are released before OPENSSL_cleanup tears the library
    // down.
    OPENSSL_thread_stop();
    if (rdrand_engine != nullptr) {
        ENGINE_finish(rdrand_engine);
        ENGINE_free(rdrand_engine);
        rdrand_engine = nullptr;
    }
    OPENSSL_cleanup();
}
