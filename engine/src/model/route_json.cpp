#include "model/route_json.hpp"

namespace model {

using codec::field;

common::Status read_json(const codec::In& in, Route& r) {
  return codec::read_struct(
      in, "Route",
      {field("id", r.id), field("name", r.name), field("strategy", r.strategy),
       field("enabled", r.enabled), field("targets", r.targets),
       field("sticky_minutes", r.sticky_minutes)});
}

common::Status read_json(const codec::In& in, RouteTarget& t) {
  return codec::read_struct(
      in, "RouteTarget",
      {field("provider_id", t.provider_id), field("model", t.model), field("weight", t.weight)});
}

common::Status read_json(const codec::In& in, Policies& p) {
  return codec::read_struct(
      in, "Policies",
      {field("mask", p.mask), field("system", p.system), field("clamp_output", p.clamp_output)});
}

common::Status read_json(const codec::In& in, MaskCfg& m) {
  return codec::read_struct(
      in, "MaskCfg",
      {field("secrets", m.secrets), field("personal", m.personal), field("custom", m.custom),
       field("words", m.words), field("rules", m.rules), field("allow", m.allow)});
}

common::Status read_json(const codec::In& in, MaskRule& r) {
  return codec::read_struct(in, "MaskRule", {field("name", r.name), field("pattern", r.pattern)});
}

common::Status read_json(const codec::In& in, SystemPrompt& s) {
  return codec::read_struct(in, "SystemPrompt",
                            {field("on", s.on), field("text", s.text), field("append", s.append)});
}

boost::json::value write_json(const Route& r) {
  codec::ObjectOut o;
  o.put("id", r.id)
      .put("name", r.name)
      .put("strategy", r.strategy)
      .put("enabled", r.enabled)
      .put("targets", r.targets);
  if (r.sticky_minutes != 0) o.put("sticky_minutes", r.sticky_minutes);
  return o.done();
}

boost::json::value write_json(const RouteTarget& t) {
  return codec::ObjectOut()
      .put("provider_id", t.provider_id)
      .put("model", t.model)
      .put("weight", t.weight)
      .done();
}

boost::json::value write_json(const Policies& p) {
  return codec::ObjectOut()
      .put("mask", p.mask)
      .put("system", p.system)
      .put("clamp_output", p.clamp_output)
      .done();
}

boost::json::value write_json(const MaskCfg& m) {
  return codec::ObjectOut()
      .put("secrets", m.secrets)
      .put("personal", m.personal)
      .put("custom", m.custom)
      .put("words", m.words)
      .put("rules", m.rules)
      .put("allow", m.allow)
      .done();
}

boost::json::value write_json(const MaskRule& r) {
  return codec::ObjectOut().put("name", r.name).put("pattern", r.pattern).done();
}

boost::json::value write_json(const SystemPrompt& s) {
  return codec::ObjectOut().put("on", s.on).put("text", s.text).put("append", s.append).done();
}

}  // namespace model
