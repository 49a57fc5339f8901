#include "crypto/openssl_util.hpp"

#include <cstdlib>

#include <openssl/err.h>
#include <openssl/obj_mac.h>

namespace tovra::ossl {

std::string error_text(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code != 0) {
    if (const char* reason = ERR_reason_error_string(code)) return reason;
  }
  return std::string(fallback);
}

const EC_GROUP* p256_group() {
  static const EC_GROUP* group = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) std::abort();  // the curve is built into every OpenSSL 3 we link against
    return g;
  }();
  return group;
}

}  // namespace tovra::ossl
