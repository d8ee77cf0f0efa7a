#pragma once

// Images a request points to by web address, inlined for providers that take images only inline
// (Gemini): collected from every message (tool results included), each address fetched once, then
// filled in; a failed fetch becomes a short text in the conversation and a note in the record.

#include "gateway/images.hpp"
#include "ir/ir.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace gateway {
class Shared;
struct GatewaySettings;
}  // namespace gateway

namespace gateway::chat {

// Appends the address of every image part without data whose address starts with "http://" or
// "https://", looking into tool results.
void collect_image_urls(const std::vector<ir::Part>& parts, std::vector<std::string>& urls);

// The fetched image, or the failure text, by address.
using FetchedImages = std::map<std::string, std::variant<FetchedImage, std::string>, std::less<>>;

// Fills fetched images in as inline data; a failed one becomes the text part
// "[这里有一张图片没能加载:{t}]" and the note "图片下载失败({t})".
void fill_images(std::vector<ir::Part>& parts, const FetchedImages& images,
                 std::vector<std::string>& notes);

// Collects, fetches (concurrently, each address once) and fills the images of the request. The
// client comes from the pool for the provider's proxy (else the settings' proxy); a proxy the pool
// refuses leaves the addresses as they are.
boost::asio::awaitable<void> inline_images(ir::Request& req, Shared& shared,
                                           const GatewaySettings& settings,
                                           const std::string& provider_proxy,
                                           const ImageLimits& limits);

}  // namespace gateway::chat
