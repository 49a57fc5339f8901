// The two tasks that move IP packets between a session's packet queues (the outbound capsules, the inbound
// queue) and its CONNECT-IP stream.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "crypto/encoding.hpp"
#include "masque/h2_client.hpp"
#include "masque/outbound_capsules.hpp"
#include "masque/packet_pool.hpp"
#include "rt/mpsc.hpp"
#include "rt/sync.hpp"
#include "rt/watch.hpp"

namespace tovra {

// Takes the batches of DATAGRAM capsules the stack wrote into `outbound` and sends each as DATA within the
// stream's granted capacity, without copying it. Clears tx_blocked (waking the stack) after every batch taken.
// Ends on a stop or a stream failure, and then closes `outbound` and stops the session.
boost::asio::awaitable<void> datagram_writer_task(h2::SendStream body, std::shared_ptr<OutboundCapsules> outbound,
                                                  std::shared_ptr<rt::Notify> netstack_wake,
                                                  std::shared_ptr<std::atomic<bool>> tx_blocked,
                                                  rt::WatchSender<bool> stop_tx, rt::WatchReceiver<bool> stop_rx);

// Reassembles capsules from the response body and puts each received packet, in a buffer taken from `packets`,
// on the inbound queue, waiting for room; a chunk's flow-control credit goes back only after its packets were
// handed over.
// Ends on a stop, the end of the body, a body or parse error, or a gone receiver, and then stops the
// session.
boost::asio::awaitable<void> capsule_reader_task(h2::RecvStream body, rt::Sender<Bytes> inbound_tx,
                                                 std::shared_ptr<std::atomic<uint64_t>> last_receive_ms,
                                                 std::shared_ptr<PacketPool> packets, rt::WatchSender<bool> stop_tx,
                                                 rt::WatchReceiver<bool> stop_rx);

}  // namespace tovra
