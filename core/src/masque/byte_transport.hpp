// A byte stream behind a small virtual interface, so that the HTTP/2 code is written once for TLS over
// TCP and for the plain streams of tests.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <memory>
#include <span>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace tovra {

class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  // Reads what is there, at least one byte; 0 means the peer ended the stream.
  virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) = 0;
  virtual boost::asio::awaitable<Status> write_all(ByteView bytes) = 0;
  // Ends what we send in the protocol's own way, without waiting for the peer: TLS sends close_notify; a plain
  // stream sends nothing. It may run while a read runs, not while a write does.
  virtual boost::asio::awaitable<Status> end_writing() { co_return Status{}; }
  // Closes the underlying socket, ending pending operations; call it where the operations run.
  virtual void close() = 0;
};

// Adapts any Asio stream (a TCP socket, an ssl::stream over one). Neither operation may run twice at
// once; one read and one write may overlap when both run on the same strand.
template <class Stream>
class StreamTransport final : public ByteTransport {
 public:
  explicit StreamTransport(Stream stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<Result<size_t>> read_some(std::span<uint8_t> buf) override {
    namespace asio = boost::asio;
    auto got =
        co_await stream_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(got);
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return size_t{0};
    if (ec) co_return fail(Error::from_error_code(ec));
    co_return std::get<1>(got);
  }

  boost::asio::awaitable<Status> write_all(ByteView bytes) override {
    namespace asio = boost::asio;
    auto wrote = co_await asio::async_write(stream_, asio::buffer(bytes.data(), bytes.size()),
                                            asio::as_tuple(asio::use_awaitable));
    if (const auto ec = std::get<0>(wrote)) co_return fail(Error::from_error_code(ec));
    co_return Status{};
  }

  boost::asio::awaitable<Status> end_writing() override {
    namespace asio = boost::asio;
    if constexpr (requires { stream_.async_send_close_notify(asio::use_awaitable); }) {
      auto sending = stream_.async_send_close_notify(asio::as_tuple(asio::use_awaitable));
      auto sent = co_await std::move(sending);
      if (const auto ec = std::get<0>(sent)) co_return fail(Error::from_error_code(ec));
    }
    co_return Status{};
  }

  void close() override {
    boost::system::error_code ec;
    auto& socket = lowest(stream_);
    socket.shutdown(boost::asio::socket_base::shutdown_both, ec);
    socket.close(ec);
  }

  Stream& stream() { return stream_; }

 private:
  // The socket under any number of layers that offer next_layer().
  template <class S>
  static auto& lowest(S& s) {
    if constexpr (requires { s.next_layer(); }) {
      return lowest(s.next_layer());
    } else {
      return s;
    }
  }

  Stream stream_;
};

template <class Stream>
std::unique_ptr<ByteTransport> make_byte_transport(Stream stream) {
  return std::make_unique<StreamTransport<Stream>>(std::move(stream));
}

}  // namespace tovra
