#include "model/config_json.hpp"

namespace model {

using codec::field;

common::Result<Config> Config::from_json(std::string_view text) {
  return codec::from_text<Config>(text);
}

common::Status read_json(const codec::In& in, Config& c) {
  c = Config::make_default();
  // A file without "policies" predates them or had them all off: it must not turn masking on.
  c.policies = Policies{};
  return codec::read_struct(
      in, "Config",
      {field("v", c.v), field("providers", c.providers), field("routes", c.routes),
       field("settings", c.settings), field("policies", c.policies), field("keys", c.keys)});
}

common::Status read_json(const codec::In& in, Settings& s) {
  return codec::read_struct(
      in, "Settings",
      {field("port", s.port), field("lan", s.lan), field("local_key", s.local_key),
       field("gateway_on", s.gateway_on), field("max_attempts", s.max_attempts),
       field("first_byte_timeout_secs", s.first_byte_timeout_secs),
       field("stream_idle_timeout_secs", s.stream_idle_timeout_secs),
       field("upstream_proxy", s.upstream_proxy), field("fallback_model", s.fallback_model),
       field("theme", s.theme), field("log_requests", s.log_requests),
       field("launch_at_login", s.launch_at_login), field("keep_awake", s.keep_awake)});
}

common::Status read_json(const codec::In& in, ClientKey& k) {
  return codec::read_struct(
      in, "ClientKey",
      {field("id", k.id), field("name", k.name), field("key", k.key), field("enabled", k.enabled),
       field("models", k.models), field("limit", k.limit), field("expires_at", k.expires_at),
       field("created_at", k.created_at), field("note", k.note)});
}

common::Status read_json(const codec::In& in, KeyLimit& l) {
  return codec::read_struct(
      in, "KeyLimit",
      {field("period", l.period), field("tokens", l.tokens), field("cost", l.cost)});
}

boost::json::value write_json(const Config& c) {
  codec::ObjectOut o;
  o.put("v", c.v).put("providers", c.providers).put("routes", c.routes).put("settings", c.settings);
  if (c.policies != Policies{}) o.put("policies", c.policies);
  if (!c.keys.empty()) o.put("keys", c.keys);
  return o.done();
}

boost::json::value write_json(const Settings& s) {
  codec::ObjectOut o;
  o.put("port", s.port)
      .put("lan", s.lan)
      .put("local_key", s.local_key)
      .put("gateway_on", s.gateway_on)
      .put("max_attempts", s.max_attempts)
      .put("first_byte_timeout_secs", s.first_byte_timeout_secs)
      .put("stream_idle_timeout_secs", s.stream_idle_timeout_secs)
      .put("upstream_proxy", s.upstream_proxy)
      .put("fallback_model", s.fallback_model)
      .put("theme", s.theme)
      .put("log_requests", s.log_requests)
      .put("launch_at_login", s.launch_at_login);
  if (s.keep_awake) o.put("keep_awake", s.keep_awake);
  return o.done();
}

boost::json::value write_json(const ClientKey& k) {
  return codec::ObjectOut()
      .put("id", k.id)
      .put("name", k.name)
      .put("key", k.key)
      .put("enabled", k.enabled)
      .put("models", k.models)
      .put("limit", k.limit)
      .put("expires_at", k.expires_at)
      .put("created_at", k.created_at)
      .put("note", k.note)
      .done();
}

boost::json::value write_json(const KeyLimit& l) {
  return codec::ObjectOut()
      .put("period", l.period)
      .put("tokens", l.tokens)
      .put("cost", l.cost)
      .done();
}

}  // namespace model
