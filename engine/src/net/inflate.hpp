#pragma once

// Content decoding for the direct HTTP/1.1 path: gzip and deflate bodies decoded in bounded steps,
// so that a small compressed read never turns into an unbounded string at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace net::detail {

class Inflater {
 public:
  enum class Coding : std::uint8_t { gzip, deflate };

  // The coding named by a Content-Encoding value ("identity" and the empty text: none); an
  // unknown coding leaves `known` false.
  struct Named {
    std::optional<Coding> coding;
    bool known = true;
  };
  static Named parse(std::string_view content_encoding);

  explicit Inflater(Coding coding);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Compressed bytes as they arrive.
  void feed(std::string_view compressed);
  // Appends up to about `limit` decoded bytes to `out`; false when the data is not valid.
  bool drain(std::string& out, std::size_t limit);
  // Compressed input is waiting that drain() has not decoded yet.
  bool pending() const;
  // The whole stream, its trailer included, was decoded.
  bool finished() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace net::detail
