/*
 * Makes one blocking exchange over a Unix stream socket, closing the descriptor in one place
 * whether or not it worked. An answer whose text reports an error is still a successful result, so
 * callers must look at the text.
 */
#include "exit_control.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovra::lab {

Result<std::string> exit_control(const std::string& socket_path, std::string_view command) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path exactly as long as the array is refused too, because the terminating NUL needs a byte.
  if (socket_path.size() >= sizeof address.sun_path) return fail("control socket path too long: {}", socket_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::from_errno(errno).context("control socket"));
  std::string answer;
  Error error;
  const std::string line = std::string(command) + "\n";
  // MSG_NOSIGNAL turns a peer that has gone into an error here instead of a SIGPIPE.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    error = Error::from_errno(errno).context("control socket " + socket_path);
  } else {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
      if (answer.ends_with('\n')) break;
    }
  }
  ::close(fd);
  if (!error.message().empty()) return fail(std::move(error));
  if (!answer.ends_with('\n')) return fail("control socket {} closed without an answer", socket_path);
  answer.pop_back();
  return answer;
}

}  // namespace tovra::lab
