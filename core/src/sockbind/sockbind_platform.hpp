// Internal to sockbind: the socket options that differ per platform. One file per platform
// (sockbind_macos.cpp, sockbind_linux.cpp).
#pragma once

#include <string_view>

namespace tovra::sockbind_platform {

// The name of the option that binds a socket to an interface, for error messages.
extern const std::string_view kBindOption;

// Binds the socket to the interface with this index: 0, or the errno of the refused option.
int set_bound_interface(int fd, unsigned index);

// Keep-alive probes after `idle_secs` of silence, every `interval_secs`, and the connection dropped once
// data has gone unacknowledged for `drop_secs`. Best effort: a refused option is left at the system's value.
void set_tcp_timers(int fd, int idle_secs, int interval_secs, int drop_secs);

}  // namespace tovra::sockbind_platform
