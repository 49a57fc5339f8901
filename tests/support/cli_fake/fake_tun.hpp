// A utun device for tests: a TunDevice over one end of a Unix datagram socket pair, so that it behaves as a
// utun descriptor does (one frame per read or write, non-blocking, long frames cut on read, readable when a
// frame waits), while the test holds the other end and plays the host's kernel.
//
//   auto tun = FakeTun::create("utun7");
//   tun.host_send(kUtunIpv4Header, packet);          // the host sends a packet into the tunnel
//   auto got = read_ipv4_packet(*tun.device, slot);  // code under test reads it
//   write_ipv4_packet(*tun.device, reply);
//   Bytes frame = tun.host_receive().value();        // what the code wrote, header included
#pragma once

#include <memory>
#include <string>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "tun/tun_device.hpp"
#include "tun/unique_fd.hpp"

namespace tovra::cli::testing {

struct FakeTun {
  std::unique_ptr<TunDevice> device;
  UniqueFd host;  // blocking, with a receive time limit of 5 s

  static FakeTun create(std::string name = "utun7");

  // Sends one frame: the header bytes, then the packet.
  Status host_send(ByteView header, ByteView packet);
  // Receives one whole frame the device wrote; an error when none came within 5 s.
  Result<Bytes> host_receive();
};

}  // namespace tovra::cli::testing
