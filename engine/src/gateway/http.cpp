#include "gateway/http.hpp"

#include "util/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace gateway {

namespace {
// Room for what a request or an answer usually carries, taken at once instead of growing by one,
// two, four.
constexpr std::size_t kUsualHeaders = 12;
}  // namespace

void Headers::add(std::string_view name, std::string_view value) {
  if (entries_.capacity() == 0) entries_.reserve(kUsualHeaders);
  entries_.push_back({util::lower_ascii(name), std::string(value)});
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  if (entries_.capacity() == 0) entries_.reserve(kUsualHeaders);
  entries_.push_back({util::lower_ascii(name), std::string(value)});
}

void Headers::remove(std::string_view name) {
  // Stored names are lower case already: compared as they are, without a lower-cased copy.
  std::erase_if(entries_, [&](const Entry& e) { return util::ascii_iequals(e.name, name); });
}

const std::string* Headers::find(std::string_view lower_name) const {
  for (const auto& e : entries_)
    if (e.name == lower_name) return &e.value;
  return nullptr;
}

boost::asio::awaitable<void> Request::read_body() {
  if (!reader) co_return;
  auto r = std::move(reader);
  co_await r->read(*this);
}

std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

}  // namespace gateway
