#pragma once

// Fetching images that a request points to by web address, so that they can be sent inline to a
// provider that cannot fetch them itself. Only http and https addresses are fetched, and only
// from public addresses: the host is resolved first and every address it resolves to (on every
// redirect too) must pass the address policy, so a request cannot make the gateway reach into the
// user's own machine or network. The connection is pinned to the addresses that were checked.

#include "net/client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace gateway::chat {

struct FetchedImage {
  std::string media_type;
  std::string data;  // Base64, standard alphabet, padded
};

struct ImageResult {
  std::string url;
  std::variant<FetchedImage, std::string> outcome;  // the image, or the error text

  bool ok() const { return outcome.index() == 0; }
  const FetchedImage& image() const { return std::get<0>(outcome); }
  const std::string& error() const { return std::get<1>(outcome); }
};

using AddressPolicy = std::function<bool(const boost::asio::ip::address&)>;

// True for a globally routable unicast address: not loopback, private, link-local, shared,
// multicast, documentation, benchmarking, reserved or unspecified (IPv4 inside IPv6 judged as
// IPv4).
bool is_public_address(const boost::asio::ip::address& address);

struct ImageLimits {
  std::size_t max_bytes = 12'582'912;                 // one image
  std::chrono::milliseconds total{20'000};            // one fetch, redirects and body included
  std::size_t max_images = 16;                        // per request
  std::size_t concurrency = 4;                        // fetches at the same time
  std::size_t max_total_bytes = 48u * 1024u * 1024u;  // all images of a request
  int max_redirects = 5;
  AddressPolicy allow = is_public_address;
};

// One image: (address, image or error text). Never fails otherwise.
boost::asio::awaitable<ImageResult> fetch_image(net::ClientHandle client, std::string url,
                                                ImageLimits limits = {});

// The images of one request, each address once, in ascending address order; addresses beyond
// `max_images` are not fetched and get an error text.
boost::asio::awaitable<std::vector<ImageResult>> fetch_images(net::ClientHandle client,
                                                              std::vector<std::string> urls,
                                                              ImageLimits limits = {});

}  // namespace gateway::chat
