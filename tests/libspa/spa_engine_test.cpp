// The random-engine step of set-up, where an engine with the id "rdrand" exists. A stand-in
// engine is loaded by OpenSSL's dynamic loader from the directory named by OPENSSL_ENGINES.
// OpenSSL keeps the first engine it finds under that id for the rest of the process, so each
// kind of stand-in (initialisation succeeds or fails) gets an executable of its own.
#include "spa_test_support.h"

#include <cstdlib>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

using namespace spa_test;

namespace {

const char* const kUsing = "OpenSSL will use randomness engine specifically for Intel® Data "
                           "Protection Technology with Secure Key";
const char* const kFailedPrefix = "Usage of the randomness engine specifically for Intel® Data "
                                  "Protection Technology with Secure Key failed: ";

// Pins the stand-in module so that its counters can be read whatever OpenSSL does with it.
struct FakeEngine {
    void* handle = nullptr;
    int* init_calls = nullptr;
    int* finish_calls = nullptr;
    int* bytes_calls = nullptr;
    FakeEngine() {
        setenv("OPENSSL_ENGINES", FAKE_ENGINE_DIR, 1);
        handle = dlopen(FAKE_ENGINE_DIR "/rdrand.so", RTLD_NOW);
        if (handle != nullptr) {
            init_calls = static_cast<int*>(dlsym(handle, "fake_engine_init_calls"));
            finish_calls = static_cast<int*>(dlsym(handle, "fake_engine_finish_calls"));
            bytes_calls = static_cast<int*>(dlsym(handle, "fake_engine_bytes_calls"));
        }
    }
    bool ok() const { return init_calls && finish_calls && bytes_calls; }
};

#if FAKE_ENGINE_INIT_RESULT

TEST(SpaEngine, AvailableEngineBecomesTheLastingDefaultRandomSource) {
    FakeEngine fake;
    ASSERT_TRUE(fake.ok()) << dlerror();
    for (int round = 1; round <= 2; ++round) {
        log_clear();
        ERR_clear_error();
        CtxPtr ctx = make_ctx("tcp");
        ASSERT_TRUE(ctx);
        EXPECT_EQ(log_texts_at(3).at(0), kUsing);
        EXPECT_TRUE(log_texts_at(1).empty()) << log_dump();
        EXPECT_EQ(ERR_peek_error(), 0u);
        int bytes_before = *fake.bytes_calls;
        const uint8_t* m = spa_psk_message(ctx.get(), 0);
        ASSERT_NE(m, nullptr);
        EXPECT_GT(*fake.bytes_calls, bytes_before) << "the engine is not the random source";
        EXPECT_TRUE(reference_decrypt(from_hex(kKeyHex), m));
    }
    // One engine, initialised once; it stays the default after the contexts are gone.
    EXPECT_EQ(*fake.init_calls, 1);
    EXPECT_EQ(*fake.finish_calls, 0);
}

TEST(SpaEngine, BareContextDoesNotTouchTheEngine) {
    FakeEngine fake;
    ASSERT_TRUE(fake.ok());
    log_clear();
    spa_ctx* ctx = spa_setup(false, nullptr, capture_log, "gw", 0, nullptr, nullptr, nullptr);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log_lines().empty());
    spa_destroy_ctx(ctx);
}

#else

TEST(SpaEngine, EngineThatFailsToInitialiseIsReleasedWithoutFinish) {
    FakeEngine fake;
    ASSERT_TRUE(fake.ok()) << dlerror();
    for (int round = 1; round <= 3; ++round) {
        log_clear();
        ERR_clear_error();
        // Set-up still succeeds; the default random source stays.
        CtxPtr ctx = make_ctx("tcp");
        ASSERT_TRUE(ctx);
        EXPECT_EQ(log_texts_at(3).at(0), kUsing);
        std::vector<std::string> warnings = log_texts_at(1);
        ASSERT_EQ(warnings.size(), 1u) << log_dump();
        EXPECT_EQ(warnings[0].rfind(kFailedPrefix, 0), 0u) << warnings[0];
        EXPECT_EQ(ERR_peek_error(), 0u);
        EXPECT_NE(spa_psk_message(ctx.get(), 0), nullptr);
        // Finishing an engine that was never initialised would also drop a structural
        // reference the context does not own; the sanitizer tree sees the use after free.
        ctx.reset();
        EXPECT_EQ(*fake.init_calls, round);
        EXPECT_EQ(*fake.finish_calls, 0);
    }
    EXPECT_EQ(*fake.bytes_calls, 0);
}

#endif

} // namespace
