// Values for embedding front ends.
#pragma once

#include <string>

namespace tovra {

// The built-in inner TLS server name; the same as default_inner_sni().
std::string default_sni();

}  // namespace tovra
