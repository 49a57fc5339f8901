/*
 * Joins the registration sequence to its two transports. The direct flow wraps one host's attempt
 * in a function and lets enroll_over_hosts call it for each host. The tunnelled flow has to build
 * its path first, in a fixed order: win a session, start a stack on it, make a sender over that
 * stack, then run the sequence. Arguments are taken by value, so each coroutine frame owns what it
 * uses across suspensions.
 */
#include "enroll/flows.hpp"

#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "enroll/api_transport.hpp"
#include "masque/masque_stack.hpp"
#include "masque/racer.hpp"

namespace tovra {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Both limits cover only the race for a session; the requests that follow are bounded by the
// tunnelled transport's own limits.
constexpr Duration kBootstrapStagger = 120ms;
constexpr Duration kBootstrapBudget = 4s;

}  // namespace

asio::awaitable<Result<WarpCredentials>> enroll_direct_attempt(std::string host, std::string device_name,
                                                               SocketOptions opts, EnrollSettings settings) {
  // ca_file is copied out here, before the next statement moves `settings` away.
  ApiSender send = direct_api_sender(std::move(host), std::move(opts), settings.ca_file);
  auto registering = run_registration(EnrollRoute::direct, std::move(device_name), std::move(settings), send);
  co_return co_await std::move(registering);
}

asio::awaitable<Result<WarpCredentials>> enroll_direct(std::string device_name, SocketOptions opts,
                                                       EnrollSettings settings) {
  // Must be read before `settings` is moved into the lambda below.
  std::vector<std::string> hosts = settings.api_hosts();
  EnrollAttempt attempt = [device_name = std::move(device_name), opts = std::move(opts),
                           settings = std::move(settings)](std::string host) {
    // The captures are copied for each host, not moved, so the next host's attempt finds them
    // intact.
    return enroll_direct_attempt(std::move(host), device_name, opts, settings);
  };
  auto enrolling = enroll_over_hosts(std::move(hosts), attempt, kEnrollHostTimeout);
  co_return co_await std::move(enrolling);
}

asio::awaitable<Result<WarpCredentials>> enroll_via_masque(WarpCredentials seed, std::string device_name,
                                                           SocketOptions opts, EnrollSettings settings) {
  // A copy, because `settings` is still needed for the sender and the sequence after the race.
  std::vector<std::string> endpoints = settings.bootstrap_endpoints;
  std::vector<std::string> no_clean_snis;
  EdgeNames edge{settings.masque_snis, settings.connect_ip_host};
  auto racing = race_masque_endpoints(kBootstrapStagger, kBootstrapBudget, std::move(seed), std::move(endpoints),
                                      std::move(no_clean_snis), std::move(opts), std::move(edge));
  auto session = co_await std::move(racing);
  // Without a session there is nothing to carry the requests, so the flow ends here and does not
  // fall back to the direct route.
  if (!session) co_return fail(std::move(session).error().context("bootstrap MASQUE connect for enrollment failed"));

  // The stack is started on the executor of the task that runs this flow.
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto stack = MasqueStack::start(ex, std::move(*session));
  if (!stack) co_return fail(std::move(stack).error());
  // The stack (and with it the session) goes when this frame ends.
  ApiSender send = tunneled_api_sender(*stack, settings.registration_api_tunnel_ip, settings.registration_api_host,
                                       settings.ca_file);
  // `settings` may be moved only now that the sender has taken its address, host and roots from
  // it.
  auto registering = run_registration(EnrollRoute::tunneled, std::move(device_name), std::move(settings), send);
  co_return co_await std::move(registering);
}

}  // namespace tovra
