#include "ffi/ffi.hpp"

#include "config/config.hpp"

namespace tovra {

std::string default_sni() { return default_inner_sni(); }

}  // namespace tovra
