#include "targets.hpp"

#include "agents/json_text.hpp"
#include "cloud/records.hpp"
#include "codec/codec.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "dialect/anthropic.hpp"
#include "dialect/codecs.hpp"
#include "dialect/gemini.hpp"
#include "dialect/gemini_schema.hpp"
#include "dialect/openai_chat.hpp"
#include "dialect/openai_responses.hpp"
#include "engine/account/items.hpp"
#include "engine/account/state.hpp"
#include "engine/account/sync.hpp"
#include "gateway/http.hpp"
#include "gateway/upstream.hpp"
#include "ir/ir.hpp"
#include "ir/scan.hpp"
#include "mask/mask.hpp"
#include "mask/restore.hpp"
#include "model/config.hpp"
#include "model/config_json.hpp"
#include "model/request_record.hpp"
#include "net/inflate.hpp"
#include "replica/replica.hpp"
#include "sse/sse.hpp"
#include "tomledit/document.hpp"

#include <toml++/toml.h>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using model::Kind;

constexpr std::array<Kind, 4> kKinds = {Kind::openai_chat, Kind::openai_responses, Kind::anthropic,
                                        Kind::gemini};

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A broken invariant is a finding: stop loudly so the fuzzer keeps the input.
using dialect::build_request;
using dialect::parse_request;
using dialect::parse_response;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

// Equal values, where a number that reads as NaN (an exponent too large for a zero) equals another.
bool same_value(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_double() && b.is_double() && std::isnan(a.get_double()) && std::isnan(b.get_double()))
    return true;
  if (a.kind() != b.kind()) return false;
  if (const auto* x = a.if_array()) {
    const auto& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same_value((*x)[i], y[i])) return false;
    return true;
  }
  if (const auto* x = a.if_object()) {
    const auto& y = b.get_object();
    if (x->size() != y.size()) return false;
    for (const auto& m : *x) {
      const auto* other = y.if_contains(m.key());
      if (!other || !same_value(m.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}

boost::json::value build_response(Kind kind, const ir::Response& resp) {
  return dialect::build_response(kind, resp, "fuzz-model");
}

// Whether an Anthropic body made of the request gets ids made up (a call or a result without one).
bool makes_up_ids(const ir::Request& req) {
  for (const auto& m : req.messages)
    for (const auto& p : m.parts) {
      if (const auto* c = p.as<ir::Part::ToolCall>(); c && c->id.empty()) return true;
      if (const auto* r = p.as<ir::Part::ToolResult>(); r && r->tool_call_id.empty()) return true;
    }
  return false;
}

// A client body or an upstream reply of one dialect, translated into every dialect the way the
// gateway would: the same bytes are tried as both, since either can arrive from outside.
int body(Kind kind, const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);
  auto doc = ir::parse_json(text);
  // Read straight from its text, a reply is what its document gives.
  if (auto read = dialect::read_response(kind, text)) {
    if (!doc) broken("a reply read straight from text the parser refuses");
    auto whole = parse_response(kind, *doc);
    if (!whole.ok() || !(*read == whole.value()))
      broken("a reply read straight differs from its document");
  }
  if (!doc) return 0;
  if (auto req = parse_request(kind, *doc)) {
    const dialect::Target target{"fuzz-upstream", (size & 1) != 0};
    for (Kind to : kKinds) (void)common::json::write(build_request(to, *req, target));
    // Written straight, an Anthropic body is the built one's text.
    if (!makes_up_ids(*req)) {
      std::string written;
      dialect::anthropic::write_request(*req, target, written);
      if (written != common::json::write(build_request(Kind::anthropic, *req, target)))
        broken("an Anthropic body written straight differs from the built one");
    }
  }
  if (auto resp = parse_response(kind, *doc)) {
    for (Kind to : kKinds) (void)common::json::write(build_response(to, *resp));
    // Written straight, a chat answer is the built one's text (with an id of its own, and both
    // written within one second, as both carry the time).
    ir::Response named = std::move(*resp);
    if (named.id.empty()) named.id = "fuzz-id";
    for (;;) {
      std::string before;
      dialect::openai_chat::write_response(named, "fuzz-model", before);
      const std::string built = common::json::write(build_response(Kind::openai_chat, named));
      std::string after;
      dialect::openai_chat::write_response(named, "fuzz-model", after);
      if (before != after) continue;
      if (before != built) broken("a chat answer written straight differs from the built one");
      break;
    }
  }
  return 0;
}

// The first byte sets the chunk size the bytes after it arrive in (0: all at once), so event
// boundaries fall anywhere, as they do on the network.
struct Chunked {
  std::size_t chunk;
  std::string_view rest;
};

Chunked chunked(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {0, {}};
  const std::size_t c = data[0] == 0 ? size : data[0];
  return {c, text_of(data + 1, size - 1)};
}

template <typename F>
bool push_chunks(sse::SseParser& parser, Chunked in, F&& on_event) {
  std::string_view rest = in.rest;
  while (!rest.empty()) {
    const std::size_t n = std::min(in.chunk, rest.size());
    auto events = parser.push(rest.substr(0, n));
    rest.remove_prefix(n);
    if (!events) return false;
    for (auto& ev : *events) on_event(ev);
  }
  for (auto& ev : parser.finish()) on_event(ev);
  return true;
}

// An upstream stream of one dialect, decoded and encoded for a client of every dialect.
int stream(Kind kind, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A small event cap so that the refusal of an oversized event is reached as well.
  sse::SseParser parser(2048);
  auto decoder = dialect::decoder(kind);
  std::vector<std::unique_ptr<dialect::Encoder>> encoders;
  for (Kind to : kKinds) encoders.push_back(dialect::encoder(to, "fuzz-model", true));
  std::string out;
  auto relay = [&](const std::vector<ir::Event>& events) {
    for (const auto& e : events)
      for (auto& enc : encoders)
        for (const auto& frame : enc->encode(e)) frame.append_to(out);
    // What was written is dropped as it would be once sent.
    out.clear();
  };
  // The responses decoder reads only the members it needs: it must decode as a reader of the
  // whole document does.
  dialect::openai_responses::ResponsesDecoder whole;
  push_chunks(parser, chunked(data, size), [&](const sse::SseEvent& ev) {
    auto events = decoder->feed(ev);
    if (kind == Kind::openai_responses && events != whole.feed_whole(ev))
      broken("the responses decoder read an event otherwise than its whole document says");
    relay(events);
  });
  relay(decoder->finish());
  // Whatever a decoder held back went out at the end, and its count says so.
  if (decoder->held_bytes() != 0) broken("a decoder holds something after its finish");
  for (auto& enc : encoders)
    for (const auto& frame : enc->finish()) frame.append_to(out);
  return 0;
}

// An object text read as state-file JSON; a record that reads must write and read back the same.
template <typename T, typename Read, typename Write>
void round_trip(std::string_view text, Read read, Write write, const char* what) {
  auto first = read(text);
  if (!first) return;
  const std::string written = write(*first);
  auto second = read(written);
  if (!second) broken(what);
  if (!(*second == *first)) broken(what);
}

std::shared_ptr<mask::Masker> make_masker(model::MaskMode secrets, model::MaskMode personal,
                                          model::MaskMode custom) {
  model::MaskCfg cfg;
  cfg.secrets = secrets;
  cfg.personal = personal;
  cfg.custom = custom;
  cfg.words = {"Project Falcon", "内部代号", "zeta"};
  cfg.rules = {{"工号", R"(EMP-[0-9]{6})"}, {"ticket", R"(tk=(\w{4,}))"}};
  cfg.allow = {"admin@example.com"};
  return mask::Masker::create(cfg);
}

// A detector's search that begins where search_start says finds, from every position a search
// goes on from, the match a search from that position itself finds.
void same_matches_from_search_start(std::string_view text) {
  const re2::StringPiece sp(text.data(), text.size());
  for (const auto& det : mask::detectors()) {
    if (det.pivot == 0) continue;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      re2::StringPiece whole;
      const bool found = det.re->Match(sp, pos, text.size(), RE2::UNANCHORED, &whole, 1);
      const std::size_t from = mask::search_start(det.pivot, det.lead, text, pos);
      re2::StringPiece skipped;
      const bool found_skipped = from != std::string_view::npos &&
                                 det.re->Match(sp, from, text.size(), RE2::UNANCHORED, &skipped, 1);
      if (found != found_skipped ||
          (found && (whole.data() != skipped.data() || whole.size() != skipped.size())))
        broken("a search from the pivot's run finds another match");
      if (!found) break;
      pos = static_cast<std::size_t>(whole.data() - text.data()) +
            std::max<std::size_t>(whole.size(), 1);
    }
  }
}

// One masking run's placeholders, made once: the restorers see them in replies.
struct RestoreFixture {
  std::shared_ptr<mask::Masker> masker;
  std::shared_ptr<const mask::Lease> lease;
  std::vector<std::string> placeholders;  // sorted

  RestoreFixture() {
    masker = make_masker(model::MaskMode::mask, model::MaskMode::mask, model::MaskMode::mask);
    boost::json::value body = {
        {"input",
         "key qv-kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk7 mail bob@corp.example.net "
         "id EMP-123456 tk=a\"b\\cdef Project Falcon"}};
    lease = masker->mask_request(body).lease;
    if (!lease) broken("fixture masked nothing");
    placeholders.assign(lease->placeholders().begin(), lease->placeholders().end());
    std::sort(placeholders.begin(), placeholders.end());
  }
};

// "@0" … "@9" in the input stand for the fixture's placeholders, so mutations can place, cut and
// repeat real ones.
std::string with_placeholders(std::string_view in, const std::vector<std::string>& ph) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '@' && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '9') {
      out += ph[static_cast<std::size_t>(in[i + 1] - '0') % ph.size()];
      ++i;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Our lookups must read every key as the TOML library does.
void same_tree(const tomledit::Document& doc, const ::toml::table& table,
               const tomledit::Path& at) {
  if (doc.keys(at).size() != table.size()) broken("toml keys differ");
  for (const auto& [k, node] : table) {
    tomledit::Path path = at;
    path.emplace_back(k.str());
    const tomledit::Kind kind = doc.kind(path);
    if (const auto* s = node.as_string()) {
      if (kind != tomledit::Kind::string || doc.string_at(path) != s->get()) broken("toml string");
    } else if (const auto* t = node.as_table()) {
      if (kind != (t->is_inline() ? tomledit::Kind::inline_table : tomledit::Kind::table))
        broken("toml table kind");
      same_tree(doc, *t, path);
    } else if (kind != tomledit::Kind::other) {
      broken("toml value kind");
    }
  }
}

}  // namespace

extern "C" {

int zz_fuzz_openai_chat_body(const std::uint8_t* d, std::size_t n) {
  return body(Kind::openai_chat, d, n);
}
int zz_fuzz_openai_responses_body(const std::uint8_t* d, std::size_t n) {
  return body(Kind::openai_responses, d, n);
}
int zz_fuzz_anthropic_body(const std::uint8_t* d, std::size_t n) {
  return body(Kind::anthropic, d, n);
}
int zz_fuzz_gemini_body(const std::uint8_t* d, std::size_t n) { return body(Kind::gemini, d, n); }

int zz_fuzz_openai_chat_stream(const std::uint8_t* d, std::size_t n) {
  return stream(Kind::openai_chat, d, n);
}
int zz_fuzz_openai_responses_stream(const std::uint8_t* d, std::size_t n) {
  return stream(Kind::openai_responses, d, n);
}
int zz_fuzz_anthropic_stream(const std::uint8_t* d, std::size_t n) {
  return stream(Kind::anthropic, d, n);
}
int zz_fuzz_gemini_stream(const std::uint8_t* d, std::size_t n) {
  return stream(Kind::gemini, d, n);
}

// Events must not depend on where the chunks were cut.
int zz_fuzz_sse(const std::uint8_t* d, std::size_t n) {
  if (n == 0) return 0;
  const Chunked in = chunked(d, n);
  std::vector<sse::SseEvent> cut, whole;
  sse::SseParser a(2048), b(2048);
  const bool ok_cut = push_chunks(a, in, [&](const sse::SseEvent& ev) { cut.push_back(ev); });
  const bool ok_whole = push_chunks(b, {in.rest.size() + 1, in.rest},
                                    [&](const sse::SseEvent& ev) { whole.push_back(ev); });
  if (ok_cut && ok_whole && cut != whole) broken("events depend on chunking");
  for (const auto& ev : whole) {
    if (!ev.raw) broken("event without its bytes");
    (void)sse::SseOut{ev.event, ev.data}.to_bytes();
  }
  return 0;
}

int zz_fuzz_config_record(const std::uint8_t* d, std::size_t n) {
  round_trip<model::Config>(
      text_of(d, n), [](std::string_view t) { return model::Config::from_json(t); },
      [](const model::Config& c) { return codec::to_pretty(c); }, "config round trip");
  return 0;
}

int zz_fuzz_request_record(const std::uint8_t* d, std::size_t n) {
  round_trip<gateway::RequestRecord>(
      text_of(d, n), [](std::string_view t) { return gateway::RequestRecord::from_json(t); },
      [](const gateway::RequestRecord& r) { return r.serialize(); }, "request record round trip");
  return 0;
}

int zz_fuzz_gemini_schema(const std::uint8_t* d, std::size_t n) {
  auto doc = ir::parse_json(text_of(d, n));
  if (!doc) return 0;
  (void)common::json::write(dialect::clean_schema_for_gemini(*doc));
  return 0;
}

// A request body masked by every rule kind; restoring the masked body gives back the original.
int zz_fuzz_mask_request(const std::uint8_t* d, std::size_t n) {
  static const auto all_mask =
      make_masker(model::MaskMode::mask, model::MaskMode::mask, model::MaskMode::mask);
  static const auto mixed =
      make_masker(model::MaskMode::warn, model::MaskMode::mask, model::MaskMode::block);
  const auto& masker = (n & 1) ? *mixed : *all_mask;
  const std::string_view text = text_of(d, n);
  // The second look may answer from what the first remembered; it must find the same.
  const auto first = masker.preview(text);
  const auto again = masker.preview(text);
  if (again.text != first.text || again.notes != first.notes || again.blocked != first.blocked)
    broken("a text seen before is masked otherwise");
  same_matches_from_search_start(text);
  ir::JsonRead read;
  auto doc = ir::parse_json(text, {}, &read);
  // The gateway refuses numbers a value cannot hold before masking; one read as not-a-number
  // would not even equal itself.
  if (!doc || read.inexact_number) return 0;
  const boost::json::value original = *doc;
  auto found = masker.mask_request(*doc);
  if (found.changed != (*doc != original)) broken("changed flag disagrees with the body");
  // A body that already holds placeholder text of its own secrets gets those secrets back too: the
  // client sent them itself, so that is no leak, only a case where the round trip cannot hold.
  const bool holds_placeholder_text = common::json::write(original).find("{{") != std::string::npos;
  if (found.lease && !holds_placeholder_text && !mask::restore::is_argument_event(original)) {
    mask::restore::restore_json(*doc, *found.lease);
    if (*doc != original) broken("restoring the masked body does not give the original");
  }
  return 0;
}

// Replies and streams carrying (pieces of) one request's placeholders.
int zz_fuzz_mask_restore(const std::uint8_t* d, std::size_t n) {
  static const RestoreFixture fx;
  const std::string text = with_placeholders(text_of(d, n), fx.placeholders);
  (void)fx.lease->restore_text(text, false);
  (void)fx.lease->restore_text(text, true);
  if (auto doc = ir::parse_json(text)) {
    // An event the stream restorer lets pass unread must have no brace in any of its texts.
    if (!mask::restore::may_hold_brace(text)) {
      bool brace = false;
      mask::restore::walk_strings(*doc, false, [&](std::string_view, bool, boost::json::string& s) {
        brace = brace || std::string_view(s).find('{') != std::string_view::npos;
      });
      if (brace) broken("a text with a brace is taken for one without");
    }
    // A reply said to hold no placeholder is sent as it came: nothing in it may be restored.
    const bool may_hold = mask::restore::may_hold_placeholder(text);
    if (mask::restore::restore_json(*doc, *fx.lease) && !may_hold)
      broken("a reply with a placeholder is taken for one without");
  }
  sse::SseParser parser(2048);
  mask::restore::StreamRestorer restorer(fx.lease);
  std::string out;
  push_chunks(parser, {text.size() + 1, text}, [&](const sse::SseEvent& ev) {
    for (const auto& o : restorer.push(sse::SseOut{ev.event, ev.data})) o.append_to(out);
  });
  for (const auto& o : restorer.flush()) o.append_to(out);
  return 0;
}

}  // extern "C"

// A compressed upstream body (the first byte picks the coding, the second the piece size): it
// decodes the same whole and in pieces, and never more than asked for at a time.
namespace {

struct Decoded {
  std::string out;
  bool ok = true;
  bool finished = false;
};

Decoded inflate_in_pieces(net::detail::Inflater::Coding coding, std::string_view in,
                          std::size_t piece) {
  constexpr std::size_t kStep = 4096;
  constexpr std::size_t kCap =
      4u << 20;  // enough to show a bomb is bounded, small enough to stay fast
  net::detail::Inflater inflater(coding);
  Decoded d;
  auto drain = [&] {
    while (d.ok && inflater.pending() && d.out.size() < kCap) {
      const std::size_t was = d.out.size();
      d.ok = inflater.drain(d.out, kStep);
      // A step may overshoot by one window's worth, never by an unbounded amount.
      if (d.out.size() - was > kStep + 65536) broken("a decode step ignored its limit");
      if (d.out.size() == was) break;
    }
  };
  while (!in.empty() && d.ok && d.out.size() < kCap) {
    const std::size_t n = std::min(piece, in.size());
    inflater.feed(in.substr(0, n));
    in.remove_prefix(n);
    drain();
  }
  d.finished = d.ok && inflater.finished();
  return d;
}

}  // namespace

extern "C" {

int zz_fuzz_http_body(const std::uint8_t* d, std::size_t n) {
  if (n < 2) return 0;
  using Coding = net::detail::Inflater::Coding;
  const Coding coding = d[0] % 2 == 0 ? Coding::gzip : Coding::deflate;
  const std::size_t piece = d[1] == 0 ? n : d[1];
  const std::string_view body = text_of(d + 2, n - 2);
  const Decoded cut = inflate_in_pieces(coding, body, piece);
  const Decoded whole = inflate_in_pieces(coding, body, body.size() + 1);
  const std::size_t cap = 4u << 20;
  if (cut.ok && whole.ok && cut.out.size() < cap && whole.out.size() < cap) {
    if (cut.out != whole.out) broken("decoded bytes depend on how the body arrived");
    if (cut.finished != whole.finished)
      broken("the end of the stream depends on how the body arrived");
  }
  return 0;
}

// A coding agent's TOML file: printed back unchanged, read as the TOML library reads it, and edited
// the way the agents' apply and restore edit it into text that still means what was intended.
int zz_fuzz_toml_document(const std::uint8_t* d, std::size_t n) {
  const std::string_view text = text_of(d, n);
  auto doc = tomledit::Document::parse(text);
  if (!doc) {
    // A file the agent itself would read must never be refused as broken.
    try {
      (void)::toml::parse(text);
    } catch (const ::toml::parse_error&) {
      return 0;
    }
    broken("toml refused what the TOML library reads");
  }
  if (doc->text() != text) broken("toml print differs from input");
  same_tree(*doc, ::toml::parse(text), {});

  tomledit::Document edited = *doc;
  if (!edited.set_string({"model_provider"}, "zirozuru\n[x]")) return 0;
  const tomledit::Entries entry = {{"name", "Zirozuru"}, {"experimental_bearer_token", "k\"\\"}};
  const tomledit::Kind parent = edited.kind({"model_providers"});
  if (!edited.insert_table({"model_providers"}, "zirozuru", entry)) {
    if (parent == tomledit::Kind::missing || parent == tomledit::Kind::table ||
        parent == tomledit::Kind::inline_table)
      broken("toml insertion under a table refused");
    return 0;
  }
  const auto table = ::toml::parse(edited.text());
  if (table["model_provider"].value<std::string>() != "zirozuru\n[x]" ||
      table["model_providers"]["zirozuru"]["name"].value<std::string>() != "Zirozuru" ||
      table["model_providers"]["zirozuru"]["experimental_bearer_token"].value<std::string>() !=
          "k\"\\")
    broken("toml edit not read back");
  same_tree(edited, table, {});
  if (!edited.remove({"model_providers", "zirozuru"}) || !edited.remove({"model_provider"}))
    broken("toml removal refused");
  if (edited.kind({"model_providers", "zirozuru"}) != tomledit::Kind::missing ||
      edited.kind({"model_provider"}) != tomledit::Kind::missing)
    broken("toml removal left the keys");
  return 0;
}

// A client body sent on to a provider of its own dialect: the client's bytes with the model put in
// place must say exactly what the rebuilt body says. The first byte picks the dialect, the stream
// flags and the model name.
int zz_fuzz_passthrough_text(const std::uint8_t* d, std::size_t n) {
  if (n < 1) return 0;
  static constexpr std::array<std::string_view, 4> kModels = {"up", "x", "a\"b\\c\u00e9", ""};
  const Kind kind = kKinds[d[0] % 4];
  const bool stream = (d[0] >> 2) & 1;
  const bool asked = (d[0] >> 3) & 1;
  const std::string_view model = kModels[(d[0] >> 4) % kModels.size()];
  const std::string_view text = text_of(d + 1, n - 1);
  ir::JsonRead read;
  const auto value = ir::parse_json(text, {}, &read);
  // The gateway refuses numbers a value cannot hold, and splices only bytes that say what their
  // value says.
  if (!value || read.inexact_number || read.text_differs()) return 0;
  const auto spliced =
      gateway::upstream::passthrough_text(kind, text, *value, model, stream, asked);
  if (!spliced) return 0;
  boost::system::error_code ec;
  const auto reread = boost::json::parse(*spliced, ec);
  if (ec) broken("the spliced body is no JSON");
  if (reread != gateway::upstream::passthrough_body(kind, *value, model, stream, asked).body)
    broken("the spliced body says something else than the rebuilt one");
  return 0;
}

int zz_fuzz_reply_members(const std::uint8_t* d, std::size_t n) {
  const std::string_view text = text_of(d, n);
  const auto scanned = ir::scan_members(text, {"usage", "error"}, {"choices"});
  ir::JsonRead read;
  const auto doc = ir::parse_json(text, {}, &read);
  if (!scanned) {
    // Not read only where parsing gives no object, or reads it only after mending a surrogate.
    if (doc && doc->is_object() && !read.mended_surrogates)
      broken("the scanner refused an object the parser reads");
    return 0;
  }
  if (!doc || !doc->is_object()) broken("the scanner read what the parser refuses");
  const auto& o = doc->as_object();
  for (std::string_view name : {"usage", "error"}) {
    const auto* mine = scanned->if_contains(name);
    const auto* theirs = o.if_contains(name);
    if ((mine == nullptr) != (theirs == nullptr) || (mine && !same_value(*mine, *theirs)))
      broken("a member kept whole differs from the parsed one");
  }
  const auto* mine = scanned->if_contains("choices");
  const auto* theirs = o.if_contains("choices");
  if ((mine == nullptr) != (theirs == nullptr)) broken("an outlined member is missing or extra");
  if (mine) {
    if (mine->kind() != theirs->kind() && !(mine->is_int64() && theirs->is_number()))
      broken("an outlined member has another kind");
    if (theirs->is_array() && mine->as_array().empty() != theirs->as_array().empty())
      broken("an outlined array is empty where the parsed one is not, or the other way");
  }
  if (scanned->size() != (o.contains("usage") ? 1u : 0u) + (o.contains("error") ? 1u : 0u) +
                             (o.contains("choices") ? 1u : 0u))
    broken("the scanner kept a member it was not asked for");
  // A reply of each dialect read for its usage and error members is judged as its whole document.
  for (Kind kind : kKinds) {
    auto outline = dialect::scan_reply(kind, text);
    if (!outline) {
      if (kind != Kind::gemini && !read.mended_surrogates)
        broken("a reply the parser reads was not read for its members");
      continue;
    }
    const boost::json::value members(std::move(*outline));
    const auto mine = dialect::parse_response(kind, members);
    const auto theirs = dialect::parse_response(kind, *doc);
    if (mine.ok() != theirs.ok()) broken("a reply read for its members succeeds otherwise");
    if (mine.ok() && !(mine.value().usage == theirs.value().usage))
      broken("a reply read for its members has another usage");
    if (gateway::upstream::error_document(kind, members) !=
        gateway::upstream::error_document(kind, *doc))
      broken("a reply read for its members is judged otherwise as an error");
  }
  return 0;
}

}  // extern "C"

namespace {

// The header list against a plain list of pairs that does what its operations say, slowly.
struct HeaderModel {
  std::vector<std::pair<std::string, std::string>> fields;

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  void add(std::string_view name, std::string_view value) {
    fields.emplace_back(lower(name), std::string(value));
  }
  void remove(std::string_view name) {
    const std::string l = lower(name);
    std::erase_if(fields, [&](const auto& f) { return f.first == l; });
  }
};

// Reads the operations' arguments off the input; zeros once it runs out.
struct HeaderInput {
  const std::uint8_t* d;
  std::size_t n;
  std::size_t at = 0;
  bool done() const { return at >= n; }
  std::uint8_t next() { return at < n ? d[at++] : 0; }

  // A name from a few that collide by case and by prefix, or one spelt out by the input.
  std::string name() {
    static constexpr std::array<std::string_view, 8> kNames = {
        "content-type", "Content-Type", "x-a", "X-A", "x-ab", "a", "", "x-a-long-field-name"};
    const std::uint8_t b = next();
    if (b < 224) return std::string(kNames[b % kNames.size()]);
    std::string spelt(b % 8, 'n');
    for (char& c : spelt) c = static_cast<char>('A' + next() % 58);
    return spelt;
  }
  // Short values mostly, and some longer than the list holds in place.
  std::string value() {
    const std::uint8_t b = next();
    const std::size_t size = b & 0x80 ? (b & 0x7f) * 8u : b & 0x1f;
    return std::string(size, static_cast<char>('0' + b % 64));
  }
};

void same_headers(const gateway::Headers& h, const HeaderModel& m) {
  if (h.size() != m.fields.size() || h.empty() != m.fields.empty())
    broken("headers: another number of fields than the model");
  std::size_t i = 0;
  for (const auto& e : h) {
    if (e.name != m.fields[i].first || e.value != m.fields[i].second)
      broken("headers: a field differs from the model");
    ++i;
  }
  for (const auto& field : m.fields) {
    const std::string_view* found = h.find(field.first);
    const auto first = std::find_if(m.fields.begin(), m.fields.end(),
                                    [&](const auto& f) { return f.first == field.first; });
    if (!found || *found != first->second) broken("headers: a name finds another value");
  }
}

}  // namespace

extern "C" int zz_fuzz_headers(const std::uint8_t* d, std::size_t n) {
  HeaderInput in{d, n};
  std::array<gateway::Headers, 2> lists;
  std::array<HeaderModel, 2> models;
  for (int step = 0; step < 256 && !in.done(); ++step) {
    const std::uint8_t op = in.next();
    const std::size_t i = op >> 7;
    const std::size_t other = 1 - i;
    gateway::Headers& h = lists[i];
    HeaderModel& m = models[i];
    switch (op % 10) {
      case 0: {
        const std::string name = in.name(), value = in.value();
        h.add(name, value);
        m.add(name, value);
        break;
      }
      case 1: {
        const std::string name = in.name(), value = in.value();
        h.set(name, value);
        m.remove(name);
        m.add(name, value);
        break;
      }
      case 2: {
        const std::string name = in.name();
        h.remove(name);
        m.remove(name);
        break;
      }
      case 3: {
        // Distinct lower-case names, their text not the list's own.
        std::vector<std::pair<std::string, std::string>> given;
        const std::size_t count = in.next() % 5;
        for (std::size_t k = 0; k < count; ++k) {
          std::string name = HeaderModel::lower(in.name());
          std::string value = in.value();
          if (std::none_of(given.begin(), given.end(),
                           [&](const auto& g) { return g.first == name; }))
            given.emplace_back(std::move(name), std::move(value));
        }
        std::vector<gateway::Headers::Entry> fields;
        for (const auto& [name, value] : given) fields.push_back({name, value});
        h.set_lower(fields);
        for (const auto& g : given) m.remove(g.first);
        for (const auto& g : given) m.add(g.first, g.second);
        break;
      }
      case 4:
      case 5: {
        // A field of the list itself given back to it, which add and set take.
        if (h.empty()) break;
        const std::size_t k = in.next() % h.size();
        const gateway::Headers::Entry own = h.begin()[k];
        const auto copy = m.fields[k];
        const bool own_name = in.next() & 1;
        const std::string fresh = in.name();
        const std::string_view name = own_name ? own.name : std::string_view(fresh);
        const std::string model_name = own_name ? copy.first : fresh;
        if (op % 10 == 4) {
          h.add(name, own.value);
        } else {
          h.set(name, own.value);
          m.remove(model_name);
        }
        m.add(model_name, copy.second);
        break;
      }
      case 6:
        lists[other] = gateway::Headers(h);
        models[other] = m;
        break;
      case 7:
        if (in.next() & 1) {
          lists[other] = h;
          models[other] = m;
        } else {
          const gateway::Headers& same = h;
          h = same;
        }
        break;
      case 8:
        lists[other] = gateway::Headers(std::move(h));
        models[other] = std::move(m);
        m.fields.clear();
        break;
      case 9:
        if (in.next() & 1) {
          lists[other] = std::move(h);
          models[other] = std::move(m);
          m.fields.clear();
        } else {
          gateway::Headers& same = h;
          h = std::move(same);
        }
        break;
    }
    same_headers(lists[0], models[0]);
    same_headers(lists[1], models[1]);
  }
  return 0;
}

namespace {

// Coding agents' JSON files: the first four bytes choose an edit, the rest is the file.

using JsonPath = std::vector<std::string>;

// An edit's path of one to three names: at each step a member of the object reached so far, or
// a name it lacks.
JsonPath json_path(const boost::json::object& top, const std::uint8_t* pick) {
  static constexpr std::array<std::string_view, 4> kFresh = {"zirozuru", "", "a\"b\\", "\u00e9"};
  JsonPath path;
  const boost::json::object* at = &top;
  const std::size_t depth = 1 + pick[0] % 3;
  for (std::size_t i = 0; i < depth; ++i) {
    const std::uint8_t b = pick[i];
    if (at && !at->empty() && (b >> 2) % 4 != 0) {
      auto it = at->begin() + (b >> 4) % at->size();
      path.emplace_back(it->key());
      at = it->value().if_object();
    } else {
      path.emplace_back(kFresh[(b >> 4) % kFresh.size()]);
      at = nullptr;
    }
  }
  return path;
}

boost::json::value json_value(std::uint8_t b) {
  switch (b % 8) {
    case 0:
      return boost::json::string("v\u00e9\"\\/\u0001");
    case 1:
      return 1.5;
    case 2:
      return nullptr;
    case 3:
      return boost::json::object{{"k", "v"}, {"n", boost::json::array{1, 2}}};
    case 4:
      return boost::json::object();
    case 5:
      return boost::json::array{1, boost::json::object{{"x", "y"}}};
    case 6:
      return boost::json::object{{"o", boost::json::object{{"p", boost::json::object()}}}};
    default:
      return true;
  }
}

// The member at the path, when every step before it is an object.
const boost::json::value* json_at(const boost::json::object& top, const JsonPath& path) {
  const boost::json::object* at = &top;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto* v = at->if_contains(path[i]);
    if (!v || i + 1 == path.size()) return v;
    at = v->if_object();
    if (!at) return nullptr;
  }
  return nullptr;
}

// What an edit makes of the value, done on the value itself.
void json_set(boost::json::object& top, const JsonPath& path, const boost::json::value& value) {
  boost::json::object* at = &top;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    boost::json::value& next = (*at)[path[i]];
    if (!next.is_object()) next = boost::json::object();
    at = &next.get_object();
  }
  (*at)[path.back()] = value;
}

void json_remove(boost::json::object& top, const JsonPath& path) {
  boost::json::object* at = &top;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    auto* next = at->if_contains(path[i]);
    if (!next || !next->is_object()) return;
    at = &next->get_object();
  }
  at->erase(path.back());
}

// The bytes of `edited` outside [from, to) of `before` are those of `before`.
bool kept_outside(std::string_view before, std::string_view edited, std::size_t from,
                  std::size_t to) {
  const std::size_t tail = before.size() - to;
  return from + tail <= edited.size() && edited.substr(0, from) == before.substr(0, from) &&
         edited.substr(edited.size() - tail) == before.substr(to);
}

// Where the value at the first `n` names of the path stands (the top-level object for none).
std::pair<std::size_t, std::size_t> span_of(const agents::JsonText& doc, const JsonPath& path,
                                            std::size_t n) {
  std::optional<std::pair<std::size_t, std::size_t>> where;
  switch (n) {
    case 0:
      where = doc.span({});
      break;
    case 1:
      where = doc.span({path[0]});
      break;
    case 2:
      where = doc.span({path[0], path[1]});
      break;
    default:
      where = doc.span({path[0], path[1], path[2]});
      break;
  }
  if (!where) broken("agent json: a member the object holds has no place in the text");
  return *where;
}

// The part of the text setting the path may change: the member's value when it is there (and the
// steps to it are objects), else the step replaced by an object, else the object the member is
// added to.
std::pair<std::size_t, std::size_t> set_window(const agents::JsonText& doc, const JsonPath& path) {
  const boost::json::object* at = &doc.object();
  std::size_t k = 0;  // the steps that are objects
  for (; k + 1 < path.size(); ++k) {
    const auto* v = at->if_contains(path[k]);
    if (!v || !v->is_object()) break;
    at = &v->get_object();
  }
  return span_of(doc, path, at->contains(path[k]) ? k + 1 : k);
}

void json_edit(agents::JsonText& doc, std::uint8_t op, const JsonPath& path,
               const boost::json::value& value, const agents::JsonText& original) {
  // JsonText takes a path as a list of names.
  auto with = [&](auto&& f) {
    switch (path.size()) {
      case 1:
        f({path[0]});
        break;
      case 2:
        f({path[0], path[1]});
        break;
      default:
        f({path[0], path[1], path[2]});
        break;
    }
  };
  switch (op % 3) {
    case 0:
      with([&](agents::JsonText::Path p) { doc.set(p, value); });
      break;
    case 1:
      with([&](agents::JsonText::Path p) { doc.put_back(p, value, original); });
      break;
    default:
      with([&](agents::JsonText::Path p) { doc.remove(p); });
      break;
  }
}

}  // namespace

extern "C" int zz_fuzz_agent_json(const std::uint8_t* d, std::size_t n) {
  if (n < 4) return 0;
  const std::string text(text_of(d + 4, n - 4));
  const auto doc = agents::JsonText::parse(text);

  // It reads what a JSON parser reads, with comments and a comma before a closing bracket, as the
  // agents read their files. (Boost.JSON 1.81 misses the end of a block comment where "*/"
  // follows another "*": such texts are not compared.)
  if (common::utf8::is_valid(text) && text.find("**/") == std::string::npos) {
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    if (common::utf8::trim(body).empty()) {
      if (!doc || !doc->object().empty()) broken("agent json: a blank file is no empty object");
    } else {
      boost::json::parse_options opts;
      opts.allow_comments = true;
      opts.allow_trailing_commas = true;
      opts.max_depth = doc ? 1000 : 100;
      boost::system::error_code ec;
      const boost::json::value parsed = boost::json::parse(body, ec, {}, opts);
      const bool is_object = !ec && parsed.is_object();
      if (doc && (!is_object || !same_value(parsed, boost::json::value(doc->object()))))
        broken("agent json: read otherwise than a JSON parser reads it");
      if (!doc && is_object) broken("agent json: an object a JSON parser reads is refused");
    }
  }
  // Files with comments are read, never edited.
  if (!doc || doc->has_comments()) return 0;

  const std::uint8_t op = d[0];
  const JsonPath path = json_path(doc->object(), d + 1);
  const boost::json::value* old = json_at(doc->object(), path);
  // put_back is given the value the member held before, where it held one.
  const boost::json::value value = op % 3 == 1 && old ? *old : json_value(op >> 2);
  agents::JsonText edited = *doc;
  json_edit(edited, op, path, value, *doc);

  // The edit reads again, and says what it was asked to.
  const auto again = agents::JsonText::parse(edited.text());
  if (!again ||
      !same_value(boost::json::value(again->object()), boost::json::value(edited.object())))
    broken("agent json: an edited text does not read back as its object");
  boost::json::object want = doc->object();
  if (op % 3 == 2)
    json_remove(want, path);
  else
    json_set(want, path, value);
  if (!same_value(boost::json::value(want), boost::json::value(edited.object())))
    broken("agent json: an edit did something else than it was asked");

  // Every byte outside the edited member stays: outside its value, or the object it is added to
  // or removed from.
  const bool removal = op % 3 == 2;
  if (removal && !old) {
    if (edited.text() != doc->text()) broken("agent json: removing nothing changed the text");
  } else {
    const auto [lo, hi] = removal ? span_of(*doc, path, path.size() - 1) : set_window(*doc, path);
    if (!kept_outside(doc->text(), edited.text(), lo, hi))
      broken("agent json: an edit changed bytes outside the member it edited");
  }

  // A member changed and put back is the file again, byte for byte, where its value stood on one
  // line (a value over several lines comes back laid out where it stands).
  if (old && !removal) {
    const auto [from, to] = span_of(*doc, path, path.size());
    if (std::string_view(doc->text()).substr(from, to - from).find('\n') ==
        std::string_view::npos) {
      agents::JsonText back = edited;
      json_edit(back, 1, path, *old, *doc);
      if (back.text() != doc->text())
        broken("agent json: a member put back does not give the file back");
    }
  }
  return 0;
}

namespace {

// A time a sync round runs at, from one byte: ordinary ones and the ends of the range.
std::int64_t sync_now(std::uint8_t b) {
  static constexpr std::array<std::int64_t, 6> kNow = {0,
                                                       1,
                                                       1'779'244'200'000,
                                                       -1,
                                                       std::numeric_limits<std::int64_t>::max(),
                                                       std::numeric_limits<std::int64_t>::min()};
  return kNow[b % kNow.size()];
}

}  // namespace

// A sync reply (after one byte that sets the account's time): its items read as the client reads
// them, taken into this device's copy twice (new entries, then over themselves), which must write and
// read back whole.
extern "C" int zz_fuzz_sync_items(const std::uint8_t* d, std::size_t n) {
  if (n < 1) return 0;
  const std::int64_t now = sync_now(d[0]);
  auto doc = cloud::read_reply(200, text_of(d + 1, n - 1));
  if (!doc) return 0;
  auto reply = cloud::decode_reply<cloud::SyncReply>(std::move(doc).value());
  if (!reply) return 0;
  std::vector<replica::WireItem> items = replica::entries_from_values(reply.value().items);
  if (items.size() > reply.value().items.size()) broken("sync: more items than the reply held");
  for (const auto& item : items) {
    auto back = replica::WireItem::from_value(item.to_value());
    if (!back || !(back.value() == item)) broken("sync: an item does not read back as itself");
  }
  // As a round takes them: read as this version reads them on the account's clock, then merged.
  for (auto& item : items) (void)engine::account::understand(item, now);
  replica::Replica copy;
  replica::KeptByKey kept;
  (void)copy.absorb(items, &kept);
  (void)copy.absorb(items, &kept);
  auto reread = replica::Replica::from_json(copy.to_pretty());
  if (!reread || !(reread.value() == copy)) broken("sync: the device's copy does not read back");
  (void)copy.prune(now);
  return 0;
}

namespace {

template <class R>
void rows_have_ids(const boost::json::array& raw) {
  const auto rows = cloud::decode_rows<R>(raw);
  if (rows.size() > raw.size()) broken("cloud: more rows than the list held");
  for (const auto& r : rows)
    if (r.id.empty()) broken("cloud: a row without an id was kept");
}

}  // namespace

// A cloud service's reply: the first byte sets the status (2xx or an error) and the record the
// call reads; the rest is the body.
extern "C" int zz_fuzz_cloud_records(const std::uint8_t* d, std::size_t n) {
  if (n < 1) return 0;
  static constexpr std::array<std::uint16_t, 8> kErrors = {400, 401, 403, 404, 409, 429, 500, 503};
  const std::uint8_t b = d[0];
  const std::uint16_t status = b & 0x80 ? kErrors[b & 7] : 200;
  auto doc = cloud::read_reply(status, text_of(d + 1, n - 1));
  if (!doc) {
    const std::string sentence = doc.error().text();
    if (sentence.empty() || !common::utf8::is_valid(sentence))
      broken("cloud: a failure's sentence is empty or not UTF-8");
    if (const auto* e = doc.error().service(); e && common::utf8::chars_of(e->message).size() > 161)
      broken("cloud: a service message was not cut short");
    return 0;
  }
  const boost::json::value& v = doc.value();
  // Each call reads its own record; the lists of rows are read row by row afterwards.
  switch ((b >> 3) % 10) {
    case 0:
      (void)cloud::decode_reply<cloud::CodeReply>(v);
      break;
    case 1:
      (void)cloud::decode_reply<cloud::VerifyReply>(v);
      break;
    case 2:
      if (auto r = cloud::decode_reply<cloud::DevicesReply>(v))
        rows_have_ids<cloud::Row>(r.value().devices);
      break;
    case 3:
      (void)cloud::decode_reply<cloud::SyncReply>(v);
      break;
    case 4:
      if (auto r = cloud::decode_reply<cloud::SharesReply>(v))
        rows_have_ids<cloud::ShareRecord>(r.value().shares);
      break;
    case 5:
      (void)cloud::decode_reply<cloud::Put>(v);
      break;
    case 6:
      (void)cloud::decode_reply<cloud::Usage>(v);
      break;
    case 7:
      (void)cloud::decode_reply<cloud::Row>(v);
      break;
    case 8:
      (void)cloud::decode_reply<cloud::ShareRecord>(v);
      break;
    default:
      if (const auto* a = v.if_array()) {
        rows_have_ids<cloud::Row>(*a);
        rows_have_ids<cloud::ShareRecord>(*a);
      }
      break;
  }
  return 0;
}

// The sync state files as start finds them: the first byte sets the clocks and the boot, the rest
// is "account.json", then "replica.json" (an earlier version's) and "config.json", each after a
// zero byte, which no JSON text holds; an empty one, or one the input stops before, is not on the
// disk. Each is read as start reads it, and taken in by the account's owner, which must keep its
// rules and write an account file that reads back as itself.
extern "C" int zz_fuzz_state_files(const std::uint8_t* d, std::size_t n) {
  if (n < 1) return 0;
  const std::uint8_t b = d[0];
  std::vector<std::string_view> parts;
  for (std::string_view rest = text_of(d + 1, n - 1); parts.size() < 3;) {
    const std::size_t zero = rest.find('\0');
    parts.push_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  namespace acc = engine::account;
  acc::Loaded files;
  const auto load = [&]<class T>(std::size_t i, std::optional<T>& out) {
    if (i >= parts.size() || parts[i].empty()) return acc::FileState::missing;
    auto read = T::from_json(parts[i]);
    if (!read) return acc::FileState::set_aside;
    out = std::move(read).value();
    return acc::FileState::read;
  };
  files.account_file = load(0, files.account);
  files.replica_file = load(1, files.replica);
  std::optional<model::Config> read_config;
  files.config = load(2, read_config);
  if (read_config) files.config_digest = acc::digest_member(parts[2]);
  model::Config config = read_config ? std::move(*read_config) : model::Config::make_default();
  config.settings.sanitize();

  if (files.account) {
    auto back = acc::AccountFile::from_json(files.account->to_pretty());
    if (!back) broken("state files: an account file read does not read back when written");
  }
  // A machine's clocks as they may be: the wall clock right, behind or ahead; the monotonic one
  // just after boot or days later.
  static constexpr std::array<std::int64_t, 3> kWall = {1'779'244'200'000, 1'600'000'000'000,
                                                        4'000'000'000'000};
  const acc::Now now{kWall[b % kWall.size()], b & 0x80 ? 0 : 400'000'000};
  const acc::Setup setup{b & 0x40 ? "fuzz-boot" : "", 15'000};
  const std::uint64_t violations = acc::Sync::violations();
  acc::Sync sync;
  (void)sync.start(std::move(files), config, now, setup);
  if (acc::Sync::violations() != violations) broken("state files: start broke a rule of sync");
  const acc::Saved saved = sync.save(config);
  auto reread = acc::AccountFile::from_json(saved.account.to_pretty());
  if (!reread || !(reread.value() == saved.account))
    broken("state files: the account file saved does not read back as itself");
  return 0;
}

namespace fuzz {

std::span<const Target> targets() {
  static constexpr Target kAll[] = {
#define ZZ_FUZZ_TARGET(name) {#name, zz_fuzz_##name},
#include "targets.def"
#undef ZZ_FUZZ_TARGET
  };
  return kAll;
}

}  // namespace fuzz
