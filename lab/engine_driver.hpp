// The engine on a TUN device, as the command line will run it: packets the kernel routes into the device go to
// TovraClient::write_packets, and the packets callback writes what comes back into the device.
//
//   auto driver = lab::EngineDriver::open(config_json);        // in the namespace the device belongs in
//   Result<ConnectReport> report = (*driver)->connect("lab-demo", {"198.18.6.0/24"});
//   ... curl http://198.18.6.80/ ...                             // through the engine
//   (*driver)->client().stats();
//
// Guarantees:
// - open() makes the TUN device ("utun%d", without packet information) and the client in the calling thread's
//   network namespace; the client's threads inherit it.
// - connect(), from any thread, gives the device the assigned address, brings it up and routes the given blocks into it
// with that
//   address as the source. Routes and address go with the device.
// - One thread reads the device in batches of up to 32 packets; the engine's threads write into it. Destroying
//   the driver disconnects the client first, then stops the reader and closes the device.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "tun/tun_linux.hpp"
#include "tunnel/client.hpp"

namespace tovra::lab {

class EngineDriver {
 public:
  static Result<std::unique_ptr<EngineDriver>> open(const std::string& config_json, EngineTimings timings = {});
  ~EngineDriver();
  EngineDriver(const EngineDriver&) = delete;
  EngineDriver& operator=(const EngineDriver&) = delete;

  Result<ConnectReport> connect(const std::string& device_label, const std::vector<std::string>& routes,
                                std::optional<Bytes> stored_device_key = std::nullopt);
  TovraClient& client() { return *client_; }
  const std::string& device() const { return tun_.name(); }
  // Reasons the engine reported through on_disconnected.
  std::vector<std::string> losses() const;

 private:
  explicit EngineDriver(cli::LinuxTun tun);
  void read_loop();
  static void on_packets(void* user, const uint8_t* data, const size_t* lens, size_t count);
  static void on_disconnected(void* user, const char* reason);

  cli::LinuxTun tun_;
  int wake_fd_ = -1;   // eventfd that stops the reader
  int netns_fd_ = -1;  // the namespace of the device, where `ip` configures it
  std::unique_ptr<TovraClient> client_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::vector<std::string> losses_;
};

}  // namespace tovra::lab
