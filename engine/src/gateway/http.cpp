/*
 * Stores a header list as one run of text plus entries that are views into it, and gives a request
 * its body, path and query. Adding a field appends its text to the buffer, then an entry viewing
 * that text. When the text outgrows the buffer it moves to a larger one and the entries are
 * shifted to match, so a view taken earlier must not be kept across a change. Removing a field
 * drops its entry but leaves its text bytes in place.
 */
#include "gateway/http.hpp"

#include "common/pool_allocator.hpp"
#include "util/text.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace gateway {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

Headers::Block& Headers::block() {
  if (!b_) {
    // Left unset but for the members that say how much is in use.
    b_ = ::new (static_cast<void*>(common::block_pool::Allocator<Block>().allocate(1))) Block;
  }
  return *b_;
}

void Headers::release() noexcept {
  if (!b_) return;
  b_->~Block();
  common::block_pool::Allocator<Block>().deallocate(b_, 1);
  b_ = nullptr;
}

// Copies the entries while they still view the other list's text, then the text itself, and lets
// rebase shift them onto this list's copy. A source without fields leaves this list without a
// block.
Headers::Headers(const Headers& other) {
  if (!other.b_ || other.b_->count == 0) return;
  const Block& o = *other.b_;
  Block& b = block();
  b.more = o.more;
  b.count = o.count;
  if (b.more.empty()) std::memcpy(b.inline_entries, o.inline_entries, b.count * sizeof(Entry));
  if (o.heap) {
    b.heap = std::make_unique<char[]>(o.capacity);
    b.capacity = o.capacity;
  }
  b.used = o.used;
  std::memcpy(b.text(), o.text(), b.used);
  rebase(o.text());
}

Headers& Headers::operator=(const Headers& other) {
  if (this != &other) {
    // The copy is built first, so a failed allocation leaves this list as it was.
    Headers copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Keeps each view's offset and changes its base: a name 20 bytes past old_base ends up 20 bytes
// past the current text.
void Headers::rebase(const char* old_base) {
  const char* base = b_->text();
  if (old_base == base) return;
  Entry* e = b_->entries();
  for (std::size_t i = 0; i < b_->count; ++i) {
    e[i].name = {base + (e[i].name.data() - old_base), e[i].name.size()};
    e[i].value = {base + (e[i].value.data() - old_base), e[i].value.size()};
  }
}

std::unique_ptr<char[]> Headers::grow(std::size_t need) {
  Block& b = *b_;
  // Doubling keeps a run of adds from moving the text each time. From 448 bytes, a need of 454
  // gives 896 and a need of 1000 gives 1000.
  const std::size_t grown = std::max(need, b.capacity * 2);
  auto bigger = std::make_unique<char[]>(grown);
  const char* old_base = b.text();
  std::memcpy(bigger.get(), old_base, b.used);
  std::unique_ptr<char[]> outgrown = std::move(b.heap);
  b.heap = std::move(bigger);
  b.capacity = grown;
  rebase(old_base);
  return outgrown;
}

Headers::Entry Headers::store(std::string_view name, std::string_view value) {
  Block& b = *b_;
  const std::size_t need = b.used + name.size() + value.size();
  // The name or the value may be one of this list's own fields: the old text stays until they
  // are copied.
  std::unique_ptr<char[]> outgrown;
  if (need > b.capacity) outgrown = grow(need);
  // Taken after any growth, since growing changes where the text lies.
  char* at = b.text() + b.used;
  for (std::size_t i = 0; i < name.size(); ++i) at[i] = lower(name[i]);
  if (!value.empty()) std::memcpy(at + name.size(), value.data(), value.size());
  b.used = need;
  return {std::string_view(at, name.size()), std::string_view(at + name.size(), value.size())};
}

void Headers::add(std::string_view name, std::string_view value) {
  // store and append both use the block without checking that it exists.
  block();
  append(store(name, value));
}

void Headers::append(const Entry& e) {
  Block& b = *b_;
  if (b.count < kInline && b.more.empty()) {
    ::new (static_cast<void*>(b.in_place() + b.count)) Entry(e);
    ++b.count;
    return;
  }
  // The seventeenth field moves the sixteen in place to the vector. The vector then stays in use
  // until it is emptied, even if removals bring the count below sixteen.
  if (b.more.empty()) b.more.assign(b.in_place(), b.in_place() + b.count);
  b.more.push_back(e);
  ++b.count;
}

void Headers::set(std::string_view name, std::string_view value) {
  // remove leaves the text bytes alone, so a value that views this list's own text can still be
  // copied by add. The new entry goes last.
  remove(name);
  add(name, value);
}

void Headers::set_lower(std::span<const Entry> fields) {
  assert(set_lower_takes(fields));
  if (b_) {
    // Stored names are lower case, as these are: compared as they are.
    Entry* e = b_->entries();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < b_->count; ++i) {
      const bool replaced = std::any_of(fields.begin(), fields.end(),
                                        [&](const Entry& f) { return f.name == e[i].name; });
      if (!replaced) e[kept++] = e[i];
    }
    b_->count = kept;
    // The vector's size has to match count, because append pushes onto its end.
    if (!b_->more.empty()) b_->more.resize(kept);
  }
  Block& b = block();
  // Room for all of them at once, and each copied as it is.
  std::size_t text = 0;
  for (const Entry& f : fields) text += f.name.size() + f.value.size();
  if (b.used + text > b.capacity) grow(b.used + text);
  for (const Entry& f : fields) {
    char* at = b.text() + b.used;
    if (!f.name.empty()) std::memcpy(at, f.name.data(), f.name.size());
    if (!f.value.empty()) std::memcpy(at + f.name.size(), f.value.data(), f.value.size());
    b.used += f.name.size() + f.value.size();
    append({std::string_view(at, f.name.size()),
            std::string_view(at + f.name.size(), f.value.size())});
  }
}

bool Headers::set_lower_takes(std::span<const Entry> fields) const {
  const auto within = [](const void* p, const void* begin, std::size_t bytes) {
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const auto from = reinterpret_cast<std::uintptr_t>(begin);
    return at >= from && at - from < bytes;
  };
  // Text the list holds: set_lower overwrites the entries and may move the text before copying.
  const auto owned = [&](std::string_view text) {
    return b_ && !text.empty() && within(text.data(), b_->text(), b_->capacity);
  };
  if (b_ && !fields.empty() &&
      (within(fields.data(), b_, sizeof(Block)) ||
       within(fields.data(), b_->more.data(), b_->more.capacity() * sizeof(Entry))))
    return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const Entry& f = fields[i];
    if (owned(f.name) || owned(f.value)) return false;
    if (std::any_of(f.name.begin(), f.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
      return false;
    // A repeated name would end up in the list twice, as set_lower drops just the fields that were
    // there before it.
    for (std::size_t j = 0; j < i; ++j)
      if (fields[j].name == f.name) return false;
  }
  return true;
}

void Headers::remove(std::string_view name) {
  if (!b_) return;
  // Stored names are lower case already: compared as they are, without a lower-cased copy. The
  // removed text stays in the buffer until the list goes.
  Entry* e = b_->entries();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < b_->count; ++i)
    if (e[i].name.size() != name.size() || !util::ascii_iequals(e[i].name, name)) e[kept++] = e[i];
  b_->count = kept;
  if (!b_->more.empty()) b_->more.resize(kept);
}

const std::string_view* Headers::find(std::string_view lower_name) const {
  for (const auto& e : *this)
    if (e.name == lower_name) return &e.value;
  return nullptr;
}

boost::asio::awaitable<void> Request::read_body() {
  if (!reader) co_return;
  // The reader is cleared before the read starts, so a later call returns at once, also after a
  // read that failed.
  co_await std::exchange(reader, nullptr)->read(*this);
}

// "/v1/models?x=1" gives "/v1/models", and "?x=1" gives "/".
std::string_view Request::path() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q != std::string_view::npos) t = t.substr(0, q);
  return t.empty() ? std::string_view("/") : t;
}

// "/a?" gives an empty query rather than none, and "/a?b?c" gives "b?c".
std::optional<std::string_view> Request::query() const {
  std::string_view t = target;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

}  // namespace gateway
