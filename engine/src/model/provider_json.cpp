#include "model/provider_json.hpp"

namespace model {

using codec::field;

common::Status read_json(const codec::In& in, Provider& p) {
  return codec::read_struct(
      in, "Provider",
      {field("id", p.id), field("name", p.name), field("kind", p.kind),
       field("base_url", p.base_url), field("api_keys", p.api_keys), field("headers", p.headers),
       field("proxy", p.proxy), field("enabled", p.enabled), field("note", p.note),
       field("models", p.models), field("price_ratio", p.price_ratio), field("budget", p.budget),
       field("body_set", p.body_set), field("body_drop", p.body_drop), field("think", p.think),
       field("balance", p.balance)});
}

common::Status read_json(const codec::In& in, ModelCfg& m) {
  return codec::read_struct(in, "ModelCfg",
                            {field("id", m.id), field("rate", m.rate), field("price", m.price),
                             field("context", m.context), field("max_output", m.max_output)});
}

common::Status read_json(const codec::In& in, Price& p) {
  return codec::read_struct(
      in, "Price",
      {field("input", p.input), field("output", p.output), field("cache_read", p.cache_read),
       field("cache_write", p.cache_write)});
}

common::Status read_json(const codec::In& in, Budget& b) {
  return codec::read_struct(in, "Budget", {field("period", b.period), field("limit", b.limit)});
}

common::Status read_json(const codec::In& in, BalanceCfg& b) {
  return codec::read_struct(
      in, "BalanceCfg",
      {field("on", b.on), field("url", b.url), field("path", b.path), field("unit", b.unit)});
}

boost::json::value write_json(const Provider& p) {
  codec::ObjectOut o;
  o.put("id", p.id)
      .put("name", p.name)
      .put("kind", p.kind)
      .put("base_url", p.base_url)
      .put("api_keys", p.api_keys)
      .put("headers", p.headers)
      .put("proxy", p.proxy)
      .put("enabled", p.enabled)
      .put("note", p.note)
      .put("models", p.models);
  if (p.price_ratio != 1.0) o.put("price_ratio", p.price_ratio);
  // Compared as numbers, so a limit of -0.0 counts as no budget too.
  if (!(p.budget.limit == 0.0 && p.budget.period == Period::month)) o.put("budget", p.budget);
  if (!p.body_set.empty()) o.put("body_set", p.body_set);
  if (!p.body_drop.empty()) o.put("body_drop", p.body_drop);
  if (p.think != Think::keep) o.put("think", p.think);
  if (p.balance != BalanceCfg{}) o.put("balance", p.balance);
  return o.done();
}

boost::json::value write_json(const ModelCfg& m) {
  codec::ObjectOut o;
  o.put("id", m.id).put("rate", m.rate);
  if (m.price) o.put("price", *m.price);
  if (m.context != 0) o.put("context", m.context);
  if (m.max_output != 0) o.put("max_output", m.max_output);
  return o.done();
}

boost::json::value write_json(const Price& p) {
  return codec::ObjectOut()
      .put("input", p.input)
      .put("output", p.output)
      .put("cache_read", p.cache_read)
      .put("cache_write", p.cache_write)
      .done();
}

boost::json::value write_json(const Budget& b) {
  return codec::ObjectOut().put("period", b.period).put("limit", b.limit).done();
}

boost::json::value write_json(const BalanceCfg& b) {
  return codec::ObjectOut()
      .put("on", b.on)
      .put("url", b.url)
      .put("path", b.path)
      .put("unit", b.unit)
      .done();
}

}  // namespace model
