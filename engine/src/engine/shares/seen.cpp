#include "engine/shares/seen.hpp"

namespace engine::shares {

boost::json::value write_json(const Seen& s) {
  codec::ObjectOut o;
  o.put("rev", s.rev).put("fp", s.fp).put("providers", s.providers).put("own", s.own);
  if (s.published) o.put("published", s.published);
  return o.done();
}

common::Status read_json(const codec::In& in, Seen& s) {
  using codec::field;
  // A record of an earlier version, without the member, owed whatever its fingerprint said.
  s.own = true;
  return codec::read_struct(
      in, "Seen",
      {field("rev", s.rev), field("fp", s.fp), field("providers", s.providers), field("own", s.own),
       field("published", s.published)});
}

}  // namespace engine::shares
