#include "ir/scan.hpp"

#include "ir/ir.hpp"
#include "ir/parse_handler.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <algorithm>
#include <string>

namespace ir {

namespace {

// Events of the members kept whole go to a value stack; the others only move the depth.
class MemberScanner : public ParseHandler {
 public:
  MemberScanner(boost::json::storage_ptr sp, std::span<const std::string_view> whole,
                std::span<const std::string_view> outline, std::span<const std::string_view> refuse,
                unsigned char* temp, std::size_t temp_size)
      : whole_(whole),
        outline_(outline),
        refuse_(refuse),
        st_({}, temp, temp_size),
        out_(sp),
        sp_(std::move(sp)) {}

  bool on_object_begin(ec_t&) {
    if (depth_ == 0)
      object_ = true;
    else if (depth_ == 1)
      begin_member();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, ec_t&) {
    --depth_;
    if (depth_ >= 1 && mode_ == Mode::whole) st_.push_object(n);
    if (depth_ == 1) end_member(boost::json::object(sp_));
    return true;
  }
  bool on_array_begin(ec_t&) {
    if (depth_ == 1) begin_member();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, ec_t&) {
    --depth_;
    if (depth_ >= 1 && mode_ == Mode::whole) st_.push_array(n);
    if (depth_ == 1) {
      boost::json::array stand_in(sp_);
      if (n != 0) stand_in.emplace_back(nullptr);
      end_member(std::move(stand_in));
    }
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth_ == 1 || !refuse_.empty()) key_.append(s.data(), s.size());
    if (depth_ != 1 && mode_ == Mode::whole) st_.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    if (depth_ != 1 && refuse_.empty()) {
      if (mode_ == Mode::whole) st_.push_key(s);
      return true;
    }
    key_.append(s.data(), s.size());
    if (std::find(refuse_.begin(), refuse_.end(), key_) != refuse_.end()) {
      // Stops the read: the caller wants the whole document after all.
      ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
      return false;
    }
    if (depth_ == 1) {
      mode_ = std::find(whole_.begin(), whole_.end(), key_) != whole_.end()         ? Mode::whole
              : std::find(outline_.begin(), outline_.end(), key_) != outline_.end() ? Mode::outline
                                                                                    : Mode::skip;
      if (mode_ != Mode::skip) name_ = key_;
    } else if (mode_ == Mode::whole) {
      st_.push_key(s);
    }
    key_.clear();
    return true;
  }

  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (mode_ == Mode::whole && depth_ >= 1) {
      if (depth_ == 1 && !started_) begin_member();
      st_.push_chars(s);
    }
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    scalar([&] { st_.push_string(s); },
           [&] { return boost::json::value(boost::json::string(sp_)); });
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t&) {
    scalar([&] { st_.push_int64(i); }, [&] { return boost::json::value(std::int64_t{0}, sp_); });
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    scalar([&] { st_.push_uint64(u); }, [&] { return boost::json::value(std::int64_t{0}, sp_); });
    return true;
  }
  bool on_double(double d, sv, ec_t&) {
    scalar([&] { st_.push_double(d); }, [&] { return boost::json::value(std::int64_t{0}, sp_); });
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    scalar([&] { st_.push_bool(b); }, [&] { return boost::json::value(b, sp_); });
    return true;
  }
  bool on_null(ec_t&) {
    scalar([&] { st_.push_null(); }, [&] { return boost::json::value(nullptr, sp_); });
    return true;
  }

  bool object() const { return object_; }
  boost::json::object release() { return std::move(out_); }

 private:
  enum class Mode { skip, whole, outline };

  void begin_member() {
    started_ = true;
    if (mode_ == Mode::whole) st_.reset(sp_);
  }
  // The member's value is complete; `stand_in` is its outline.
  void end_member(boost::json::value stand_in) {
    if (mode_ == Mode::whole)
      out_[name_] = st_.release();
    else if (mode_ == Mode::outline)
      out_[name_] = std::move(stand_in);
    mode_ = Mode::skip;
    started_ = false;
  }
  template <class Push, class StandIn>
  void scalar(Push push, StandIn stand_in) {
    if (depth_ != 1) {
      if (depth_ > 1 && mode_ == Mode::whole) push();
      return;
    }
    if (!started_) begin_member();
    if (mode_ == Mode::whole) push();
    end_member(mode_ == Mode::outline ? stand_in() : boost::json::value());
  }

  std::span<const std::string_view> whole_;
  std::span<const std::string_view> outline_;
  std::span<const std::string_view> refuse_;
  boost::json::value_stack st_;
  boost::json::object out_;
  boost::json::storage_ptr sp_;
  std::size_t depth_ = 0;
  bool object_ = false;
  bool started_ = false;
  Mode mode_ = Mode::skip;
  std::string key_;
  std::string name_;
};

}  // namespace

std::optional<boost::json::object> scan_members(std::string_view text,
                                                std::span<const std::string_view> whole,
                                                std::span<const std::string_view> outline,
                                                std::span<const std::string_view> refuse,
                                                boost::json::storage_ptr storage) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxJsonDepth;
  alignas(boost::json::value) unsigned char temp[2048];
  boost::json::basic_parser<MemberScanner> p(opts, std::move(storage), whole, outline, refuse, temp,
                                             sizeof temp);
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n < text.size() || !p.handler().object()) return std::nullopt;
  return p.handler().release();
}

}  // namespace ir
