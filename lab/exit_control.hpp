// The exit server's control socket, from the outside: one command per connection, one answer line.
//
//   exit_control(socket, "status")          // the server's state as JSON, with live packet counts
//   exit_control(socket, "kill 3 1")        // "ok" once stream 1 of session 3 was reset, or "error: ..."
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tovra::lab {

// Sends the command and returns the answer without its line break. Blocks; fails when the socket cannot be
// reached or closes without an answer.
Result<std::string> exit_control(const std::string& socket_path, std::string_view command);

}  // namespace tovra::lab
