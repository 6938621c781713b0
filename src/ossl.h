// Owners of OpenSSL objects: each frees its object with the library's own function.
#pragma once

#include <memory>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

struct x509_deleter {
    void operator()(X509* x) const noexcept { X509_free(x); }
};
using x509_ptr = std::unique_ptr<X509, x509_deleter>;

struct pkey_deleter {
    void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_deleter>;

struct pkcs12_deleter {
    void operator()(PKCS12* p) const noexcept { PKCS12_free(p); }
};
using pkcs12_ptr = std::unique_ptr<PKCS12, pkcs12_deleter>;

struct x509_stack_deleter {
    void operator()(STACK_OF(X509) * s) const noexcept { sk_X509_pop_free(s, X509_free); }
};
using x509_stack_ptr = std::unique_ptr<STACK_OF(X509), x509_stack_deleter>;
