/*
 * Replaces web addresses of images in a request with inline data in two walks over the same nested
 * parts: the first gathers addresses, the second looks each one up in a map of fetch results. The
 * address text is the only link between the walks. The request is changed in place across
 * suspensions, so the caller keeps it alive until the coroutine ends.
 */
#include "gateway/chat/request_images.hpp"

#include "gateway/shared.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace gateway::chat {

namespace {

bool fetchable(const ir::Part::Image& img) {
  if (img.data || !img.url) return false;
  std::string_view u = *img.url;
  return u.starts_with("http://") || u.starts_with("https://");
}

}  // namespace

void collect_image_urls(const std::vector<ir::Part>& parts, std::vector<std::string>& urls) {
  for (const auto& part : parts) {
    if (const auto* img = part.as<ir::Part::Image>()) {
      if (fetchable(*img)) urls.push_back(*img->url);
    } else if (const auto* tr = part.as<ir::Part::ToolResult>()) {
      collect_image_urls(tr->content, urls);
    }
  }
}

void fill_images(std::vector<ir::Part>& parts, const FetchedImages& images,
                 std::vector<std::string>& notes) {
  for (auto& part : parts) {
    if (auto* tr = part.as<ir::Part::ToolResult>()) {
      fill_images(tr->content, images, notes);
      continue;
    }
    if (images.empty()) continue;
    auto* img = part.as<ir::Part::Image>();
    if (!img || img->data || !img->url) continue;
    auto it = images.find(*img->url);
    if (it == images.end()) continue;
    if (const auto* got = std::get_if<FetchedImage>(&it->second)) {
      img->media_type = got->media_type;
      img->data = got->data;
    } else {
      const auto& why = std::get<std::string>(it->second);
      notes.push_back(fmt::format("图片下载失败({})", why));
      // This assignment destroys the image `img` points to; `why` refers into the map, so it is
      // still readable here.
      part = ir::Part::Text{fmt::format("[这里有一张图片没能加载:{}]", why)};
    }
  }
}

boost::asio::awaitable<void> inline_images(ir::Request& req, Shared& shared,
                                           const GatewaySettings& settings,
                                           const std::string& provider_proxy,
                                           const ImageLimits& limits) {
  std::vector<std::string> urls;
  for (const auto& m : req.messages) collect_image_urls(m.parts, urls);
  if (urls.empty()) co_return;
  // `unique` drops only neighbouring duplicates, hence the sort: b, a, b becomes a, b.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  std::string proxy(util::trim(provider_proxy));
  if (proxy.empty()) proxy = settings.upstream_proxy;
  auto client = shared.clients().get(proxy, co_await boost::asio::this_coro::executor);
  if (!client) co_return;
  auto results = co_await fetch_images(client.value(), std::move(urls), limits);
  FetchedImages images;
  for (auto& r : results) images.emplace(std::move(r.url), std::move(r.outcome));
  // Filled images now have data and failed ones are text, so a later attempt reusing this request
  // does not fetch them again.
  for (auto& m : req.messages) fill_images(m.parts, images, req.ignored);
}

}  // namespace gateway::chat
