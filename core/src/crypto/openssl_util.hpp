// Ownership wrappers and error text for the OpenSSL objects used inside the crypto module.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tovra::ossl {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, auto Free>
using Ptr = std::unique_ptr<T, Deleter<Free>>;

using Bio = Ptr<BIO, BIO_free_all>;
using BigNum = Ptr<BIGNUM, BN_clear_free>;
using BnCtx = Ptr<BN_CTX, BN_CTX_free>;
using EcPoint = Ptr<EC_POINT, EC_POINT_free>;
using Pkey = Ptr<EVP_PKEY, EVP_PKEY_free>;
using X509Ptr = Ptr<X509, X509_free>;

// The reason text of the earliest error queued on this thread (the queue is cleared), or the fallback.
std::string error_text(std::string_view fallback = "unknown OpenSSL error");

// The P-256 group, made once and shared read-only.
const EC_GROUP* p256_group();

}  // namespace tovra::ossl
