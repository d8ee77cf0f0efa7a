#include "model/request_record.hpp"

#include "codec/codec.hpp"
#include "model/enums_json.hpp"

namespace gateway {

// The log line is the only written form of these records: they go straight to text, one line per
// request.
void put_fields(codec::LineOut& o, const Hop& h) {
  o.put("provider", h.provider).put("model", h.model).put("key", h.key);
  o.put("status", h.status).put("ms", h.ms);
  if (!h.error.empty()) o.put("error", h.error);
}

void put_fields(codec::LineOut& o, const MaskNote& n) {
  o.put("kind", n.kind).put("len", n.len);
  if (!n.head.empty()) o.put("head", n.head);
  if (n.warn) o.put("warn", n.warn);
  if (n.block) o.put("block", n.block);
}

common::Status read_json(const codec::In& in, Hop& h) {
  using codec::field;
  return codec::read_struct(
      in, "Hop",
      {field("provider", h.provider), field("model", h.model), field("key", h.key),
       field("status", h.status), field("ms", h.ms), field("error", h.error)});
}

common::Status read_json(const codec::In& in, MaskNote& n) {
  using codec::field;
  return codec::read_struct(in, "MaskNote",
                            {field("kind", n.kind), field("len", n.len), field("head", n.head),
                             field("warn", n.warn), field("block", n.block)});
}

common::Status read_json(const codec::In& in, RequestRecord& r) {
  using codec::field;
  return codec::read_struct(in, "RequestRecord",
                            {field("ts", r.ts),
                             field("id", r.id),
                             field("client", r.client),
                             field("tool", r.tool),
                             field("model", r.model),
                             field("provider_id", r.provider_id),
                             field("provider_name", r.provider_name),
                             field("upstream_model", r.upstream_model),
                             field("status", r.status),
                             field("stream", r.stream),
                             field("input", r.input),
                             field("output", r.output),
                             field("cached", r.cached),
                             field("reasoning", r.reasoning),
                             field("cache_write", r.cache_write),
                             field("charged", r.charged),
                             field("estimated", r.estimated),
                             field("latency_ms", r.latency_ms),
                             field("ttfb_ms", r.ttfb_ms),
                             field("attempts", r.attempts),
                             field("error", r.error),
                             field("note", r.note),
                             field("key", r.key),
                             field("key_id", r.key_id),
                             field("trace", r.trace),
                             field("masked", r.masked)});
}

std::string RequestRecord::serialize() const {
  std::string out;
  out.reserve(768);
  codec::LineOut o(out);
  o.put("ts", ts).put("id", id);
  o.put("client", ::model::name_of(client)).put("tool", tool).put("model", model);
  o.put("provider_id", provider_id).put("provider_name", provider_name);
  o.put("upstream_model", upstream_model).put("status", status).put("stream", stream);
  o.put("input", input).put("output", output).put("cached", cached);
  o.put("reasoning", reasoning);
  if (cache_write != 0) o.put("cache_write", cache_write);
  o.put("charged", charged).put("estimated", estimated);
  o.put("latency_ms", latency_ms).put("ttfb_ms", ttfb_ms).put("attempts", attempts);
  o.put("error", error).put("note", note);
  if (!key.empty()) o.put("key", key);
  if (!key_id.empty()) o.put("key_id", key_id);
  if (!trace.empty()) o.put("trace", trace);
  if (!masked.empty()) o.put("masked", masked);
  o.done();
  return out;
}

common::Result<RequestRecord> RequestRecord::from_json(std::string_view text) {
  return codec::from_text<RequestRecord>(text);
}

}  // namespace gateway
