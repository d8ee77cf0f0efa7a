/*
 * Downloads images by URL and returns each as base64 with its media type, or as a text saying why
 * it failed. A batch is sorted, stripped of duplicates and shared by a few workers, which claim
 * URLs through an atomic index and charge their bytes to a common budget. For each hop of a
 * redirect chain, the fetch checks the scheme, finds the host's addresses, refuses the URL unless
 * the limits allow them all, and passes the checked addresses along with the request. The batch's
 * results are taken after each worker has signalled that it is done.
 */
#include "gateway/images.hpp"

#include "gateway/upstream.hpp"
#include "net/describe.hpp"
#include "util/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <memory>

// GCC 12 reports a mismatched operator delete for Asio's coroutine frames here, although the
// frame's operator new and delete are a matching pair: a false positive of that compiler.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace gateway::chat {

namespace asio = boost::asio;

namespace {

// These texts become the outcome of a failed image. kTooBig is about one image, kTotalTooBig about
// the sum over a batch.
constexpr std::string_view kTooBig = "图片太大";
constexpr std::string_view kNotImage = "链接指向的不是图片";
constexpr std::string_view kBadScheme = "只能下载 http 或 https 地址的图片";
constexpr std::string_view kBadAddress = "图片地址格式不对";
constexpr std::string_view kRefused = "图片地址指向本机或内网,已拒绝";
constexpr std::string_view kTooManyRedirects = "图片链接跳转次数太多";
constexpr std::string_view kUnresolved = "连接失败(网络不通、地址不对或被拒绝)";
constexpr std::string_view kTotalTooBig = "这次请求里的图片加起来太大了";

struct V4Net {
  std::uint32_t base;
  int bits;
};

bool in(std::uint32_t a, V4Net n) {
  const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
  return (a & mask) == (n.base & mask);
}

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

bool public_v4(std::uint32_t a) {
  static constexpr V4Net blocked[] = {
      {v4(0, 0, 0, 0), 8},      {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},
      {v4(127, 0, 0, 0), 8},    {v4(169, 254, 0, 0), 16}, {v4(172, 16, 0, 0), 12},
      {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},   {v4(192, 88, 99, 0), 24},
      {v4(192, 168, 0, 0), 16}, {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
      {v4(203, 0, 113, 0), 24}, {v4(224, 0, 0, 0), 4},    {v4(240, 0, 0, 0), 4},
  };
  for (const auto& n : blocked)
    if (in(a, n)) return false;
  return true;
}

// Names the type from the leading bytes. Each size test has to come before the indexing and substr
// it guards, since at() here does not check its bounds.
std::optional<std::string> sniff(std::string_view b) {
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return "image/png";
  // Bytes 4 to 7 hold the RIFF chunk's length, which varies from file to file, so they are not
  // compared.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string base64(std::string_view bytes) {
  // The length includes the terminating NUL: 3 bytes give 5, cut to 4 characters below.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

// Other 3xx statuses, such as 304, are not followed and end as an "HTTP 304" failure.
bool followed_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Gives none for a missing, non-numeric or overflowing length. The download then relies on
// counting the bytes as they arrive.
std::optional<std::uint64_t> stated_length(const net::Headers& headers) {
  auto v = net::find_header(headers, "content-length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops before n * 10 + 9 could overflow. The largest n let through is 1844674407370955160, so
    // the few values just below the 64-bit maximum are turned away as well.
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

// Reduces "Image/PNG; x=1" to "image/png". A type outside image/ gives none rather than an error,
// which leaves the decision to sniff.
std::optional<std::string> header_media_type(const net::Headers& headers) {
  auto v = net::find_header(headers, "content-type");
  if (!v || !upstream::header_value_ok(*v)) return std::nullopt;
  std::string_view t = *v;
  t = t.substr(0, t.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string type = util::lower_ascii(t);
  if (!type.starts_with("image/")) return std::nullopt;
  return type;
}

// The byte total shared by the fetches of one batch; it is atomic because they may run at the same
// time.
struct Budget {
  std::size_t cap = 0;
  std::atomic<std::size_t> used{0};
  // Adds `n` when the total stays within the cap.
  bool take(std::size_t n) {
    std::size_t now = used.load();
    do {
      // Testing n against cap first keeps cap - n from wrapping, and now + n is never formed for a
      // sum that is too large. With a cap of 100 and 70 used, 40 is refused because 70 > 60.
      if (n > cap || now > cap - n) return false;
    } while (!used.compare_exchange_weak(now, now + n));
    return true;
  }
};

// Bytes of one image counted against the request's total; given back when the image fails.
struct Hold {
  std::shared_ptr<Budget> budget;
  std::size_t bytes = 0;
  // Set once the image is accepted. Until then, each early return gives the bytes back through the
  // destructor.
  bool keep = false;
  ~Hold() {
    if (budget && !keep) budget->used.fetch_sub(bytes);
  }
};

struct Target {
  std::string host;  // as the URL writes it (brackets for IPv6)
  std::string port;
  // Empty for a host name, which is how fetch_one knows that it has to resolve.
  std::vector<asio::ip::address> literal;  // the address when the host is one
};

// Splits a URL into what the address check and the request need. Gives none for an empty host name
// or a host that is neither a name nor an IPv4 or IPv6 address.
std::optional<Target> target_of(const boost::urls::url_view& u) {
  Target t;
  const std::string scheme = util::lower_ascii(u.scheme());
  t.port = u.has_port() && !u.port().empty() ? std::string(u.port())
                                             : (scheme == "https" ? "443" : "80");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.literal.push_back(asio::ip::make_address_v4(u.host_ipv4_address().to_uint()));
      break;
    case boost::urls::host_type::ipv6: {
      auto bytes = u.host_ipv6_address().to_bytes();
      asio::ip::address_v6::bytes_type b;
      std::copy(bytes.begin(), bytes.end(), b.begin());
      t.literal.push_back(asio::ip::make_address_v6(b));
      break;
    }
    case boost::urls::host_type::name:
      t.host = u.host_name();  // percent-decoded
      if (t.host.empty()) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  // An address literal has left host empty so far; it is taken as the URL writes it.
  if (t.host.empty()) t.host = std::string(u.encoded_host());
  return t;
}

// Carries the URL as the caller gave it, not the hop that failed, so the result can be matched to
// its request.
ImageResult failed(const std::string& url, std::string_view text) {
  return ImageResult{url, std::string(text)};
}

// Fetches one image, following redirects itself so that each hop goes through the same checks. A
// null budget means that no total is kept.
asio::awaitable<ImageResult> fetch_one(net::ClientHandle client, std::string url,
                                       ImageLimits limits, std::shared_ptr<Budget> budget) {
  ImageResult result{url, std::string()};
  // One deadline covers the whole chain, so redirects do not win extra time.
  const auto deadline = std::chrono::steady_clock::now() + limits.total;
  boost::urls::url current;
  {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return failed(url, kBadAddress);
    // The parsed result is a view of url; current needs its own copy, as redirects replace it.
    current = *parsed;
  }

  for (int hop = 0;; ++hop) {
    // Hop 0 is the original URL, so a limit of 3 allows up to 4 requests.
    if (hop > limits.max_redirects) co_return failed(url, kTooManyRedirects);
    const std::string scheme = util::lower_ascii(current.scheme());
    if (scheme != "http" && scheme != "https") co_return failed(url, kBadScheme);
    current.remove_fragment();
    auto target = target_of(current);
    if (!target) co_return failed(url, kBadAddress);

    std::vector<asio::ip::address> addresses = target->literal;
    const bool by_name = addresses.empty();
    if (by_name) {
      asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
      auto [ec, found] = co_await resolver.async_resolve(target->host, target->port,
                                                         asio::as_tuple(asio::use_awaitable));
      if (ec || found.empty()) co_return failed(url, kUnresolved);
      for (const auto& entry : found) {
        auto a = entry.endpoint().address();
        // The resolver may list an address more than once; one copy is enough for the check and
        // the resolve entry.
        if (std::find(addresses.begin(), addresses.end(), a) == addresses.end())
          addresses.push_back(a);
      }
    }
    // One refused address is enough to refuse the URL, even when the name also has allowed ones,
    // because the connection could go to any of them.
    for (const auto& a : addresses)
      if (!limits.allow(a)) co_return failed(url, kRefused);

    // The cast drops fractions, so less than a millisecond left counts as a time-out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0))
      co_return failed(url, net::describe(net::Error{net::ErrorKind::timeout, 0, {}, {}}));

    net::Request request;
    request.method = "GET";
    request.url = std::string(current.buffer());
    request.headers = {{"accept", "image/*"}};
    request.total_timeout = left;
    if (by_name) {
      // The connection goes only to the addresses that were checked.
      std::string entry = "+" + target->host + ":" + target->port + ":";
      // Builds "+host:port:first,second" from the checked addresses. IPv6 addresses go in
      // brackets, as their colons would otherwise run into the separators.
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i) entry += ",";
        entry +=
            addresses[i].is_v6() ? "[" + addresses[i].to_string() + "]" : addresses[i].to_string();
      }
      request.resolve.push_back(std::move(entry));
    }

    auto sent = co_await client->send(std::move(request));
    if (!sent) co_return failed(url, net::describe(sent.error()));
    net::Response& response = sent.value();

    if (followed_redirect(response.status)) {
      // A redirect without a Location header falls through to the status check and fails there.
      if (auto location = net::find_header(response.headers, "location")) {
        auto ref = boost::urls::parse_uri_reference(*location);
        if (!ref) co_return failed(url, kBadAddress);
        boost::urls::url next;
        if (!boost::urls::resolve(current, *ref, next)) co_return failed(url, kBadAddress);
        current = std::move(next);
        continue;
      }
    }
    if (response.status < 200 || response.status > 299)
      co_return failed(url, fmt::format("HTTP {}", response.status));
    // Refuses an oversized image before reading its body. The count in the loop is still needed,
    // since the length may be absent or wrong.
    if (auto length = stated_length(response.headers); length && *length > limits.max_bytes)
      co_return failed(url, kTooBig);

    std::optional<std::string> media_type = header_media_type(response.headers);
    std::string bytes;
    // Declared outside the loop so that it holds the sum of the pieces, and a failure at any later
    // point returns them together.
    Hold hold{budget};
    for (;;) {
      auto chunk = co_await response.body.next();
      if (!chunk) co_return failed(url, net::describe(chunk.error()));
      if (!chunk.value()) break;
      const std::string& piece = *chunk.value();
      bytes += piece;
      // Tested after appending, so the buffer can pass the limit by at most one piece.
      if (bytes.size() > limits.max_bytes) co_return failed(url, kTooBig);
      if (budget) {
        // Counted only when it fits: an image that fails for its size takes nothing from the
        // others fetched beside it, even for the moment before it gives its bytes back.
        if (!budget->take(piece.size())) co_return failed(url, kTotalTooBig);
        hold.bytes += piece.size();
      }
    }
    // An image type stated by the server wins; the bytes are looked at just when there is none.
    if (!media_type) media_type = sniff(bytes);
    if (!media_type) co_return failed(url, kNotImage);
    hold.keep = true;
    result.outcome = FetchedImage{std::move(*media_type), base64(bytes)};
    co_return result;
  }
}

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// What the workers share. The vectors keep their size while workers run and each index is claimed
// once, so results needs no lock.
struct Batch {
  net::ClientHandle client;
  ImageLimits limits;
  std::vector<std::string> urls;
  std::vector<ImageResult> results;
  std::atomic<std::size_t> next{0};
  std::shared_ptr<Budget> budget;
};

asio::awaitable<void> worker(std::shared_ptr<Batch> batch, std::shared_ptr<Done> done) {
  for (;;) {
    // Claims the next URL. Each worker also makes one claim past the end, which is how it stops.
    const std::size_t i = batch->next.fetch_add(1);
    if (i >= batch->urls.size()) break;
    batch->results[i] =
        co_await fetch_one(batch->client, batch->urls[i], batch->limits, batch->budget);
  }
  // Sent after the worker's last write to results, once per worker, to match the receives in
  // fetch_images.
  co_await done->async_send(boost::system::error_code{}, asio::as_tuple(asio::use_awaitable));
}

}  // namespace

bool is_public_address(const asio::ip::address& address) {
  if (address.is_v4()) return public_v4(address.to_v4().to_uint());
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped())
    return public_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint());
  const auto b = v6.to_bytes();
  // Global unicast is 2000::/3; inside it, the IETF protocol block (Teredo among it), the
  // documentation block and 6to4 (judged by its IPv4 address) are excluded.
  if ((b[0] & 0xE0) != 0x20) return false;
  // A third byte of 0 or 1 makes up the /23. The documentation block has 0x0D there, so it needs
  // its own test.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] < 0x02) return false;                   // 2001::/23
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return false;  // 2001:db8::/32
  if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4(b[2], b[3], b[4], b[5]));  // 2002::/16
  return true;
}

// Fetches a single image without a total; limits.max_bytes still applies.
asio::awaitable<ImageResult> fetch_image(net::ClientHandle client, std::string url,
                                         ImageLimits limits) {
  return fetch_one(std::move(client), std::move(url), std::move(limits), nullptr);
}

// Batched with its module's other files, GCC 12 reports this coroutine's frame for holding types
// local to this file (a lambda); nothing outside the file ever sees the frame.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif
// Returns one result per distinct URL, in sorted order and not the caller's, with those over the
// image limit last. Callers have to match results by URL.
asio::awaitable<std::vector<ImageResult>> fetch_images(net::ClientHandle client,
                                                       std::vector<std::string> urls,
                                                       ImageLimits limits) {
  // unique removes just neighbouring duplicates, so the list has to be sorted first. Sorting also
  // decides which URLs fall beyond the limit.
  std::sort(urls.begin(), urls.end());
  urls.erase(std::unique(urls.begin(), urls.end()), urls.end());
  std::vector<ImageResult> skipped;
  if (urls.size() > limits.max_images) {
    const std::string text = fmt::format("这次请求里的图片太多了(最多 {} 张)", limits.max_images);
    for (std::size_t i = limits.max_images; i < urls.size(); ++i)
      skipped.push_back({urls[i], text});
    urls.resize(limits.max_images);
  }
  auto batch = std::make_shared<Batch>();
  batch->client = std::move(client);
  batch->budget = std::make_shared<Budget>();
  batch->budget->cap = limits.max_total_bytes;
  // limits and urls are moved from here on, so the code below reads the batch's copies.
  batch->limits = std::move(limits);
  batch->urls = std::move(urls);
  // Gives each index a slot before the workers start, as they assign to results[i] without growing
  // it.
  for (const auto& u : batch->urls) batch->results.push_back({u, std::string()});

  // A concurrency of 0 still gets one worker, and 8 with 3 URLs gives 3. Without URLs there are no
  // workers, and both loops below are skipped.
  const std::size_t workers =
      std::min(std::max<std::size_t>(batch->limits.concurrency, 1), batch->urls.size());
  auto executor = co_await asio::this_coro::executor;
  // With room for one signal per worker, no worker has to wait for the receiver to finish.
  auto done = std::make_shared<Done>(executor, workers);
  for (std::size_t i = 0; i < workers; ++i)
    asio::co_spawn(executor, worker(batch, done), asio::detached);
  // Receiving one signal per worker means the last result is written before results is moved out.
  for (std::size_t i = 0; i < workers; ++i)
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));

  std::vector<ImageResult> out = std::move(batch->results);
  for (auto& s : skipped) out.push_back(std::move(s));
  co_return out;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace gateway::chat
