#include "dialect/anthropic.hpp"

#include "ir/parse_handler.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cstring>
#include <string>
#include <utility>

namespace dialect::anthropic {

namespace {

// Whether `key` is `word`: compared at a length known when compiling, which the compiler does in a
// few instructions rather than a call.
template <std::size_t N>
bool is(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

// Keeps, while the parser walks the text, only what parse_response reads of the document: the
// top-level "type", "id", "model", "stop_reason", the text blocks of "content" and the counts of
// "usage". Every member name resets what it names before its value comes, so a repeated name ends
// with its last value, as in the document; a value of another kind than the one read leaves the
// member as parse_response finds an odd one (absent, empty, 0).
class ReplyReader : public ir::ParseHandler {
 public:
  bool on_object_begin(ec_t&) {
    if (depth_ == 0) {
      root_object_ = true;
    } else if (depth_ == 1 && slot_ == Slot::usage) {
      in_usage_ = true;
    } else if (depth_ == 2 && in_content_) {
      in_block_ = true;
      block_type_.reset();
      block_text_.reset();
    }
    slot_ = Slot::none;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth_;
    if (depth_ == 2 && in_block_) {
      in_block_ = false;
      end_block();
      return true;
    }
    if (depth_ == 1) in_usage_ = false;
    return true;
  }
  bool on_array_begin(ec_t&) {
    if (depth_ == 1 && slot_ == Slot::content) in_content_ = true;
    slot_ = Slot::none;
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth_;
    if (depth_ == 1) in_content_ = false;
    return true;
  }

  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (key_matters()) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (!key_matters()) return true;
    if (key_.empty()) {
      name(std::string_view(s.data(), s.size()));
    } else {
      key_.append(s.data(), s.size());
      name(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (slot_ != Slot::none) part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (slot_ == Slot::none) return true;
    std::string text = part_.empty() ? std::string(s.data(), s.size())
                                     : std::move(part_.append(s.data(), s.size()));
    part_.clear();
    switch (slot_) {
      case Slot::type:
        type_ = std::move(text);
        break;
      case Slot::id:
        id_ = std::move(text);
        break;
      case Slot::model:
        model_ = std::move(text);
        break;
      case Slot::stop_reason:
        stop_reason_ = std::move(text);
        break;
      case Slot::block_type:
        // Thinking and tool-use blocks carry more than this reader keeps, and the reply is read
        // whole instead: given up as soon as a block says so, before its text is read twice.
        if (is(text, "thinking") || is(text, "tool_use")) {
          ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
          return false;
        }
        block_type_ = std::move(text);
        break;
      case Slot::block_text:
        block_text_ = std::move(text);
        break;
      default:
        break;
    }
    slot_ = Slot::none;
    return true;
  }
  bool on_int64(std::int64_t i, sv, ec_t&) { return count(boost::json::value(i)); }
  bool on_uint64(std::uint64_t u, sv, ec_t&) { return count(boost::json::value(u)); }
  bool on_double(double d, sv, ec_t&) { return count(boost::json::value(d)); }
  bool on_bool(bool, ec_t&) { return scalar(); }
  bool on_null(ec_t&) { return scalar(); }

  // None when the document is needed after all.
  std::optional<ir::Response> finish() {
    if (!root_object_ || type_ == "error") return std::nullopt;
    ir::Response resp;
    resp.parts = std::move(parts_);
    resp.id = std::move(id_);
    resp.model = std::move(model_);
    if (stop_reason_) resp.finish = stop_reason_of(*stop_reason_);
    resp.usage = usage_of_counts(input_, cache_read_, cache_write_, output_);
    return resp;
  }

 private:
  enum class Slot : std::uint8_t {
    none,
    type,
    id,
    model,
    stop_reason,
    content,
    usage,
    block_type,
    block_text,
    input,
    cache_read,
    cache_write,
    output
  };

  // The names of the members kept: the top level's, a block's and the usage object's.
  bool key_matters() const {
    return depth_ == 1 || (depth_ == 2 && in_usage_) || (depth_ == 3 && in_block_);
  }

  void name(std::string_view key) {
    slot_ = Slot::none;
    if (depth_ == 1) {
      if (is(key, "type")) {
        slot_ = Slot::type;
        type_.reset();
      } else if (is(key, "id")) {
        slot_ = Slot::id;
        id_.clear();
      } else if (is(key, "model")) {
        slot_ = Slot::model;
        model_.clear();
      } else if (is(key, "stop_reason")) {
        slot_ = Slot::stop_reason;
        stop_reason_.reset();
      } else if (is(key, "content")) {
        slot_ = Slot::content;
        parts_.clear();
      } else if (is(key, "usage")) {
        slot_ = Slot::usage;
        input_ = cache_read_ = cache_write_ = output_ = 0;
      }
    } else if (depth_ == 2) {
      if (is(key, "input_tokens")) {
        slot_ = Slot::input;
        input_ = 0;
      } else if (is(key, "cache_read_input_tokens")) {
        slot_ = Slot::cache_read;
        cache_read_ = 0;
      } else if (is(key, "cache_creation_input_tokens")) {
        slot_ = Slot::cache_write;
        cache_write_ = 0;
      } else if (is(key, "output_tokens")) {
        slot_ = Slot::output;
        output_ = 0;
      }
    } else if (is(key, "type")) {
      slot_ = Slot::block_type;
      block_type_.reset();
    } else if (is(key, "text")) {
      slot_ = Slot::block_text;
      block_text_.reset();
    }
  }

  bool count(const boost::json::value& v) {
    std::uint64_t* to = nullptr;
    switch (slot_) {
      case Slot::input:
        to = &input_;
        break;
      case Slot::cache_read:
        to = &cache_read_;
        break;
      case Slot::cache_write:
        to = &cache_write_;
        break;
      case Slot::output:
        to = &output_;
        break;
      default:
        break;
    }
    if (to) *to = ir::number_to_u64(v).value_or(0);
    return scalar();
  }
  bool scalar() {
    slot_ = Slot::none;
    return true;
  }

  // A block without a string "type" is read as text; blocks of other types are passed over.
  void end_block() {
    const bool text = !block_type_ || is(*block_type_, "text");
    if (text && block_text_ && !block_text_->empty())
      parts_.push_back(ir::Part::Text{std::move(*block_text_)});
  }

  std::size_t depth_ = 0;
  Slot slot_ = Slot::none;
  bool root_object_ = false;
  bool in_content_ = false;
  bool in_block_ = false;
  bool in_usage_ = false;
  std::string key_;   // a member name arriving in parts
  std::string part_;  // a kept string arriving in parts

  std::optional<std::string> type_;
  std::string id_;
  std::string model_;
  std::optional<std::string> stop_reason_;
  std::vector<ir::Part> parts_;
  std::optional<std::string> block_type_;
  std::optional<std::string> block_text_;
  std::uint64_t input_ = 0;
  std::uint64_t cache_read_ = 0;
  std::uint64_t cache_write_ = 0;
  std::uint64_t output_ = 0;
};

}  // namespace

std::optional<ir::Response> read_response(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = ir::kMaxJsonDepth;
  boost::json::basic_parser<ReplyReader> p(opts);
  boost::system::error_code ec;
  const std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec || n < text.size()) return std::nullopt;
  return p.handler().finish();
}

}  // namespace dialect::anthropic
