/*
 * Converts an Export to and from JSON, with the codec helpers doing the text and value work. The
 * writer and the reader each list the fields by key, so a key changed in one must change in the
 * other.
 */
#include "engine/config/export.hpp"

#include "codec/codec.hpp"
#include "model/provider_json.hpp"
#include "model/route_json.hpp"

namespace engine::config {

boost::json::value write_json(const Export& e) {
  codec::ObjectOut o;
  o.put("format", e.format).put("version", e.version).put("exported_at", e.exported_at);
  o.put("providers", e.providers).put("routes", e.routes);
  // Unset policies leave the key out altogether, which keeps them distinct from policies that are
  // present but empty.
  if (e.policies) o.put("policies", *e.policies);
  return o.done();
}

common::Status read_json(const codec::In& in, Export& e) {
  using codec::field;
  return codec::read_struct(
      in, "Export",
      {field("format", e.format), field("version", e.version), field("exported_at", e.exported_at),
       field("providers", e.providers), field("routes", e.routes), field("policies", e.policies)});
}

std::string Export::serialize() const { return codec::to_pretty(*this); }

common::Result<Export> Export::from_value(const boost::json::value& v) {
  return codec::from_value<Export>(v);
}

}  // namespace engine::config
