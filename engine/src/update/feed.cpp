/*
 * Maps the feed's JSON text onto Feed and Package by field name; from_json enters through
 * codec::from_text, and the Feed reader relies on the Package one for each list element.
 */
#include "update/feed.hpp"

#include "codec/codec.hpp"

namespace update {

common::Status read_json(const codec::In& in, Package& p) {
  using codec::field;
  return codec::read_struct(in, "Package", {field("format", p.format), field("url", p.url)});
}

common::Status read_json(const codec::In& in, Feed& f) {
  using codec::field;
  return codec::read_struct(
      in, "Feed",
      {field("version", f.version), field("notes", f.notes), field("packages", f.packages)});
}

common::Result<Feed> Feed::from_json(std::string_view text) { return codec::from_text<Feed>(text); }

}  // namespace update
