#include "gateway/http.hpp"

#include "util/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace gateway {

namespace {
// Room for the text of what a request or an answer usually carries, taken at once. It is never
// less than the short-string capacity, so the buffer always lies on the heap and a move of the
// list leaves the entries' views valid.
constexpr std::size_t kUsualText = 512;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

Headers::Headers(const Headers& other) : inline_(other.inline_), more_(other.more_), count_(other.count_) {
  if (count_ == 0) return;
  text_.reserve(std::max(other.text_.capacity(), kUsualText));
  text_.assign(other.text_);
  rebase(other.text_.data());
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Headers copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Headers::Headers(Headers&& other) noexcept
    : text_(std::move(other.text_)), inline_(other.inline_), more_(std::move(other.more_)), count_(other.count_) {
  other.text_.clear();
  other.more_.clear();
  other.count_ = 0;
}

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    text_ = std::move(other.text_);
    inline_ = other.inline_;
    more_ = std::move(other.more_);
    count_ = other.count_;
    other.text_.clear();
    other.more_.clear();
    other.count_ = 0;
  }
  return *this;
}

void Headers::rebase(const char* old_base) {
  if (old_base == text_.data()) return;
  Entry* e = entries();
  for (std::size_t i = 0; i < count_; ++i) {
    e[i].name = {text_.data() + (e[i].name.data() - old_base), e[i].name.size()};
    e[i].value = {text_.data() + (e[i].value.data() - old_base), e[i].value.size()};
  }
}

Headers::Entry Headers::store(std::string_view name, std::string_view value) {
  const std::size_t need = text_.size() + name.size() + value.size();
  if (need > text_.capacity() || text_.capacity() < kUsualText) {
    const char* old_base = text_.data();
    text_.reserve(std::max({need, kUsualText, text_.capacity() * 2}));
    rebase(old_base);
  }
  const std::size_t at = text_.size();
  for (char c : name) text_.push_back(lower(c));
  text_.append(value);
  return {std::string_view(text_.data() + at, name.size()),
          std::string_view(text_.data() + at + name.size(), value.size())};
}

void Headers::add(std::string_view name, std::string_view value) {
  const Entry e = store(name, value);
  if (count_ < kInline && more_.empty()) {
    inline_[count_++] = e;
    return;
  }
  if (more_.empty()) more_.assign(inline_.begin(), inline_.begin() + static_cast<std::ptrdiff_t>(count_));
  more_.push_back(e);
  ++count_;
}

void Headers::set(std::string_view name, std::string_view value) {
  remove(name);
  add(name, value);
}

void Headers::remove(std::string_view name) {
  // Stored names are lower case already: compared as they are, without a lower-cased copy. The
  // removed text stays in the buffer until the list goes.
  Entry* e = entries();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count_; ++i)
    if (!util::ascii_iequals(e[i].name, name)) e[kept++] = e[i];
  count_ = kept;
  if (!more_.empty()) more_.resize(kept);
}

const std::string_view* Headers::find(std::string_view lower_name) const {
  for (const auto& e : *this)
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
