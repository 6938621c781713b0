// A stand-in for the RDRAND engine, loaded by OpenSSL's own dynamic engine loader from the
// directory in OPENSSL_ENGINES, so the "engine available" path of set-up runs where the real
// engine is missing. Random bytes come from the system; FAKE_ENGINE_INIT_RESULT decides whether
// ENGINE_init succeeds.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <cstring>
#include <openssl/engine.h>
#include <openssl/rand.h>
#include <sys/random.h>

extern "C" {
// Read by the test through dlsym on the already loaded module.
int fake_engine_init_calls = 0;
int fake_engine_finish_calls = 0;
int fake_engine_bytes_calls = 0;
}

namespace {

int fake_bytes(unsigned char* out, int n) {
    ++fake_engine_bytes_calls;
    int done = 0;
    while (done < n) {
        ssize_t r = getrandom(out + done, static_cast<size_t>(n - done), 0);
        if (r <= 0) {
            return 0;
        }
        done += static_cast<int>(r);
    }
    return 1;
}

int fake_status() {
    return 1;
}

RAND_METHOD fake_method = {nullptr, fake_bytes, nullptr, nullptr, fake_bytes, fake_status};

int fake_init(ENGINE*) {
    ++fake_engine_init_calls;
    return FAKE_ENGINE_INIT_RESULT;
}

int fake_finish(ENGINE*) {
    ++fake_engine_finish_calls;
    return 1;
}

int fake_bind(ENGINE* e, const char* id) {
    if (id != nullptr && std::strcmp(id, "rdrand") != 0) {
        return 0;
    }
    return ENGINE_set_id(e, "rdrand") && ENGINE_set_name(e, "test stand-in for rdrand") &&
           ENGINE_set_RAND(e, &fake_method) && ENGINE_set_init_function(e, fake_init) &&
           ENGINE_set_finish_function(e, fake_finish);
}

} // namespace

extern "C" {
IMPLEMENT_DYNAMIC_CHECK_FN()
IMPLEMENT_DYNAMIC_BIND_FN(fake_bind)
}
