/*
 * Forwards to default_inner_sni, so the two values cannot drift apart.
 */
#include "ffi/ffi.hpp"

#include "config/settings.hpp"

namespace tovra {

std::string default_sni() { return default_inner_sni(); }

}  // namespace tovra
