#include "gateway/http.hpp"

#include "util/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace gateway {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

Headers::Headers(const Headers& other) : more_(other.more_), count_(other.count_) {
  if (more_.empty()) std::memcpy(inline_, other.inline_, count_ * sizeof(Entry));
  if (other.heap_) {
    heap_ = std::make_unique<char[]>(other.capacity_);
    capacity_ = other.capacity_;
  }
  used_ = other.used_;
  std::memcpy(text(), other.text(), used_);
  rebase(other.text());
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    Headers copy(other);
    take(copy);
  }
  return *this;
}

Headers::Headers(Headers&& other) noexcept { take(other); }

Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) take(other);
  return *this;
}

void Headers::take(Headers& other) noexcept {
  if (other.more_.empty()) std::memcpy(inline_, other.inline_, other.count_ * sizeof(Entry));
  more_ = std::move(other.more_);
  count_ = other.count_;
  used_ = other.used_;
  capacity_ = other.capacity_;
  if (other.heap_) {
    // The text stays where it is, and the views with it.
    heap_ = std::move(other.heap_);
  } else {
    heap_.reset();
    std::memcpy(inline_text_, other.inline_text_, used_);
    rebase(other.inline_text_);
  }
  other.more_.clear();
  other.count_ = 0;
  other.used_ = 0;
  other.capacity_ = kInlineText;
}

void Headers::rebase(const char* old_base) {
  const char* base = text();
  if (old_base == base) return;
  Entry* e = entries();
  for (std::size_t i = 0; i < count_; ++i) {
    e[i].name = {base + (e[i].name.data() - old_base), e[i].name.size()};
    e[i].value = {base + (e[i].value.data() - old_base), e[i].value.size()};
  }
}

Headers::Entry Headers::store(std::string_view name, std::string_view value) {
  const std::size_t need = used_ + name.size() + value.size();
  // The name or the value may be one of this list's own fields: the old text stays until they
  // are copied.
  std::unique_ptr<char[]> outgrown;
  if (need > capacity_) {
    const std::size_t grown = std::max(need, capacity_ * 2);
    auto bigger = std::make_unique<char[]>(grown);
    const char* old_base = text();
    std::memcpy(bigger.get(), old_base, used_);
    outgrown = std::move(heap_);
    heap_ = std::move(bigger);
    capacity_ = grown;
    rebase(old_base);
  }
  char* at = text() + used_;
  for (std::size_t i = 0; i < name.size(); ++i) at[i] = lower(name[i]);
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  used_ = need;
  return {std::string_view(at, name.size()), std::string_view(at + name.size(), value.size())};
}

void Headers::add(std::string_view name, std::string_view value) {
  const Entry e = store(name, value);
  if (count_ < kInline && more_.empty()) {
    ::new (static_cast<void*>(in_place() + count_)) Entry(e);
    ++count_;
    return;
  }
  if (more_.empty()) more_.assign(in_place(), in_place() + count_);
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
