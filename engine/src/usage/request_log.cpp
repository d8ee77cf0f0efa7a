#include "usage/request_log.hpp"

#include "util/store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

namespace usage {

// Hands out turns to flushes in the order they were taken and lets them write one at a time.
class FlushOrder {
 public:
  std::uint64_t next_ticket() { return taken_++; }

  template <class Fn>
  auto in_turn(std::uint64_t seq, Fn&& fn) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return served_ == seq; });
    auto result = fn();
    advance(lock);
    return result;
  }

  // A written flush's buffer, kept for the next flush of its kind (`whole`: a rewrite): a rewrite is
  // a megabyte or more, the appends grow through every power of two, and memory fresh from the
  // system costs a page fault per page each time it is filled.
  std::string spare(bool whole) {
    std::lock_guard lock(spare_mutex_);
    std::string out = std::move(spares_[whole ? 1 : 0]);
    spares_[whole ? 1 : 0].clear();
    return out;
  }
  void give_back(bool whole, std::string bytes) {
    if (bytes.capacity() > kSpareMax) return;
    bytes.clear();
    std::lock_guard lock(spare_mutex_);
    spares_[whole ? 1 : 0] = std::move(bytes);
  }

  void drop(std::uint64_t seq) {
    std::unique_lock lock(mutex_);
    if (seq < served_) return;
    dropped_.insert(seq);
    if (seq == served_) advance(lock);
  }

 private:
  void advance(std::unique_lock<std::mutex>&) {
    ++served_;
    while (!dropped_.empty() && *dropped_.begin() == served_) {
      dropped_.erase(dropped_.begin());
      ++served_;
    }
    while (!dropped_.empty() && *dropped_.begin() < served_) dropped_.erase(dropped_.begin());
    cv_.notify_all();
  }

  std::uint64_t taken_ = 0;  // guarded by the request log's owner (the engine's state lock)
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint64_t served_ = 0;
  std::set<std::uint64_t> dropped_;
  // Apart from the turns' lock, which a flush holds while it writes: taking a spare never waits
  // for a write.
  static constexpr std::size_t kSpareMax = 8 * 1024 * 1024;
  std::mutex spare_mutex_;
  std::string spares_[2];
};

namespace {

common::Error io_error(std::string_view what, int err) {
  return common::err(std::string(what) + ": " + std::generic_category().message(err));
}

common::Status append_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return common::err(ec.message());
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return io_error("open", errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return io_error("write", err);
    }
    if (n == 0) {
      ::close(fd);
      return common::err("failed to write whole buffer");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return io_error("close", errno);
  return {};
}

std::string line_of(const gateway::RequestRecord& r) {
  std::string line = r.serialize();
  line.push_back('\n');
  return line;
}

}  // namespace

// ---- Flush -----------------------------------------------------------------------------------

Flush::Flush(bool rewrite_whole, std::filesystem::path file, std::string text)
    : rewrite(rewrite_whole), path(std::move(file)), bytes(std::move(text)) {}

Flush::Flush(Flush&& o) noexcept
    : rewrite(o.rewrite),
      path(std::move(o.path)),
      bytes(std::move(o.bytes)),
      order_(std::move(o.order_)),
      seq_(o.seq_) {}

Flush& Flush::operator=(Flush&& o) noexcept {
  if (this != &o) {
    release();
    rewrite = o.rewrite;
    path = std::move(o.path);
    bytes = std::move(o.bytes);
    order_ = std::move(o.order_);
    seq_ = o.seq_;
  }
  return *this;
}

Flush::~Flush() { release(); }

void Flush::release() {
  if (order_) order_->drop(seq_);
  order_.reset();
}

common::Status Flush::write() && {
  auto work = [this]() -> common::Status {
    if (rewrite) return util::atomic_write(path, bytes, true);
    return append_file(path, bytes);
  };
  if (!order_) return work();
  auto order = std::move(order_);
  auto status = order->in_turn(seq_, work);
  order->give_back(rewrite, std::move(bytes));
  return status;
}

// ---- RequestLog ------------------------------------------------------------------------------

RequestLog::RequestLog(std::filesystem::path path)
    : path_(std::move(path)), order_(std::make_shared<FlushOrder>()) {}

RequestLog RequestLog::load(std::filesystem::path path) {
  RequestLog log(std::move(path));
  util::FileBytes file = util::read_state_file(log.path_);
  if (file.state == util::LoadState::unreadable) {
    log.writable_ = false;
    return log;
  }
  const std::string& text = file.bytes;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    std::size_t end = eol == std::string::npos ? text.size() : eol + 1;
    auto record = gateway::RequestRecord::from_json(std::string_view(text).substr(pos, end - pos));
    pos = end;
    if (!record) continue;
    auto line = line_of(*record);
    log.keep(std::move(record).value(), std::move(line));
  }
  // Keeps the file bounded and free of lines that did not read; a failure changes nothing.
  (void)util::atomic_write(log.path_, log.whole_text(), true);
  return log;
}

std::string RequestLog::whole_text() const {
  std::string out;
  append_whole_text(out);
  return out;
}

void RequestLog::append_whole_text(std::string& out) const {
  std::size_t size = out.size();
  for (const auto& e : records_) size += e.line.size();
  out.reserve(size);
  for (std::size_t i = 0; i < records_.size(); ++i) out += at(i).line;
}

void RequestLog::keep(gateway::RequestRecord&& record, std::string&& line) {
  Entry* e;
  if (records_.size() < kLogCapacity) {
    // Grown up to the capacity and no further.
    if (records_.size() == records_.capacity())
      records_.reserve(std::min(kLogCapacity, std::max<std::size_t>(16, records_.size() * 2)));
    // Made in place and filled: moved in once.
    e = &records_.emplace_back();
  } else {
    e = &records_[head_];
    if (++head_ == records_.size()) head_ = 0;
  }
  e->record = std::move(record);
  e->line = std::move(line);
}

void RequestLog::push(gateway::RequestRecord record) {
  auto line = line_of(record);
  push(std::move(record), std::move(line));
}

void RequestLog::push(gateway::RequestRecord&& record, std::string&& line) {
  // Once a whole rewrite is asked for, the next flush drops the pending lines: no use gathering
  // more of them, and this way they never pass a rewrite's worth however many come between two
  // flushes.
  if (writable_ && !rewrite_) pending_ += line;
  keep(std::move(record), std::move(line));
  ++appended_;
  if (appended_ >= kRewriteEvery && !rewrite_) {
    rewrite_ = true;
    pending_.clear();
  }
}

std::optional<Flush> RequestLog::take_flush() {
  std::optional<Flush> f;
  if (!writable_) {
    pending_.clear();
    rewrite_ = false;
    return f;
  }
  if (rewrite_) {
    pending_.clear();
    appended_ = 0;
    rewrite_ = false;
    std::string text = order_->spare(true);
    append_whole_text(text);
    f.emplace(true, path_, std::move(text));
  } else if (!pending_.empty()) {
    f.emplace(false, path_, std::move(pending_));
    pending_ = order_->spare(false);
  } else {
    return f;
  }
  f->order_ = order_;
  f->seq_ = order_->next_ticket();
  return f;
}

void RequestLog::clear() {
  records_.clear();
  head_ = 0;
  pending_.clear();
  rewrite_ = true;
}

std::vector<gateway::RequestRecord> RequestLog::all() const {
  std::vector<gateway::RequestRecord> out;
  out.reserve(records_.size());
  for (std::size_t i = records_.size(); i-- > 0;) out.push_back(at(i).record);
  return out;
}

std::vector<gateway::RequestRecord> RequestLog::recent(std::size_t n) const {
  const std::size_t k = std::min(std::min(n, kRecentMax), records_.size());
  std::vector<gateway::RequestRecord> out;
  out.reserve(k);
  for (std::size_t i = records_.size(); out.size() < k;) out.push_back(at(--i).record);
  return out;
}

}  // namespace usage
