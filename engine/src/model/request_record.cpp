#include "model/request_record.hpp"

#include "codec/codec.hpp"
#include "model/enums_json.hpp"

namespace gateway {

boost::json::value write_json(const Hop& h) {
  codec::ObjectOut o;
  o.put("provider", h.provider).put("model", h.model).put("key", h.key);
  o.put("status", h.status).put("ms", h.ms);
  if (!h.error.empty()) o.put("error", h.error);
  return o.done();
}

common::Status read_json(const codec::In& in, Hop& h) {
  using codec::field;
  return codec::read_struct(in, "Hop",
                            {field("provider", h.provider), field("model", h.model),
                             field("key", h.key), field("status", h.status), field("ms", h.ms),
                             field("error", h.error)});
}

boost::json::value write_json(const MaskNote& n) {
  codec::ObjectOut o;
  o.put("kind", n.kind).put("len", n.len);
  if (!n.head.empty()) o.put("head", n.head);
  if (n.warn) o.put("warn", n.warn);
  return o.done();
}

common::Status read_json(const codec::In& in, MaskNote& n) {
  using codec::field;
  return codec::read_struct(in, "MaskNote",
                            {field("kind", n.kind), field("len", n.len), field("head", n.head),
                             field("warn", n.warn)});
}

boost::json::value write_json(const RequestRecord& r) {
  codec::ObjectOut o;
  o.put("ts", r.ts).put("id", r.id);
  o.put("client", r.client).put("tool", r.tool).put("model", r.model);
  o.put("provider_id", r.provider_id).put("provider_name", r.provider_name);
  o.put("upstream_model", r.upstream_model).put("status", r.status).put("stream", r.stream);
  o.put("input", r.input).put("output", r.output).put("cached", r.cached);
  o.put("reasoning", r.reasoning);
  if (r.cache_write != 0) o.put("cache_write", r.cache_write);
  o.put("charged", r.charged).put("estimated", r.estimated);
  o.put("latency_ms", r.latency_ms).put("ttfb_ms", r.ttfb_ms).put("attempts", r.attempts);
  o.put("error", r.error).put("note", r.note);
  if (!r.key.empty()) o.put("key", r.key);
  if (!r.key_id.empty()) o.put("key_id", r.key_id);
  if (!r.trace.empty()) o.put("trace", r.trace);
  if (!r.masked.empty()) o.put("masked", r.masked);
  return o.done();
}

common::Status read_json(const codec::In& in, RequestRecord& r) {
  using codec::field;
  return codec::read_struct(
      in, "RequestRecord",
      {field("ts", r.ts), field("id", r.id), field("client", r.client), field("tool", r.tool),
       field("model", r.model), field("provider_id", r.provider_id),
       field("provider_name", r.provider_name), field("upstream_model", r.upstream_model),
       field("status", r.status), field("stream", r.stream), field("input", r.input),
       field("output", r.output), field("cached", r.cached), field("reasoning", r.reasoning),
       field("cache_write", r.cache_write), field("charged", r.charged),
       field("estimated", r.estimated), field("latency_ms", r.latency_ms),
       field("ttfb_ms", r.ttfb_ms), field("attempts", r.attempts), field("error", r.error),
       field("note", r.note), field("key", r.key), field("key_id", r.key_id),
       field("trace", r.trace), field("masked", r.masked)});
}

std::string RequestRecord::serialize() const { return codec::to_compact(*this); }

common::Result<RequestRecord> RequestRecord::from_json(std::string_view text) {
  return codec::from_text<RequestRecord>(text);
}

}  // namespace gateway
