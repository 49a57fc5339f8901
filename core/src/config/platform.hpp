// The outside values that differ between the operating systems the client runs on, one table per
// platform, and the table of the platform being built. Code elsewhere reads kPlatformDefaults and never
// asks the preprocessor which platform it is on.
#pragma once

#include <string_view>

namespace tovra {

struct PlatformDefaults {
  std::string_view ca_file;  // the system's PEM bundle of public roots
};

inline constexpr PlatformDefaults kMacosDefaults{.ca_file = "/etc/ssl/cert.pem"};
// Debian's bundle, kept by the ca-certificates package.
inline constexpr PlatformDefaults kLinuxDefaults{.ca_file = "/etc/ssl/certs/ca-certificates.crt"};

#if defined(__APPLE__)
inline constexpr const PlatformDefaults& kPlatformDefaults = kMacosDefaults;
#else
inline constexpr const PlatformDefaults& kPlatformDefaults = kLinuxDefaults;
#endif

}  // namespace tovra
