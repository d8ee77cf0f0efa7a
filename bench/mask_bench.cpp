// Privacy masking throughput: masking chat bodies of 1 KB, 100 KB and 1 MB with every detector on, and
// restoring placeholders in a reply document and in a reply stream.

#include "mask/mask.hpp"
#include "mask/restore.hpp"

#include "common/json.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <string>

namespace {

// Times the masking of generated chat bodies and the restoring of placeholders in replies.
// paragraph derives its text from an index alone, so the generated input is the same each time;
// chat_body joins such pieces into a request for mask_body. make_reply masks a list of made-up
// keys and mail addresses, mixes part of the masked text into a reply, and returns it with the
// lease that the three restore benchmarks need to turn placeholders back. Each benchmark builds
// its input before its timed loop and sets the byte count after it, so that throughput can be
// reported.
model::MaskCfg all_on() {
  model::MaskCfg c;
  c.secrets = model::MaskMode::mask;
  c.personal = model::MaskMode::mask;
  c.custom = model::MaskMode::mask;
  c.words = {"Project Falcon", "内部代号", "acme-internal"};
  c.rules = {{"employee id", R"(EMP-[0-9]{6})"}, {"ticket", R"(\bTCK-([A-Z0-9]{8})\b)"}};
  return c;
}

// Prose, code and logs in English and Chinese, with a secret or personal datum now and then.
std::string paragraph(std::size_t i) {
  static const char* kParts[] = {
      "The deployment failed again after the migration step; the logs show a timeout while the "
      "worker waited for the queue to drain, and retrying did not help. ",
      "我们在周三的评审里讨论了缓存策略，决定先把热点数据放在本地内存，再观察一周的命中率和延迟变化。",
      "fn main() {\n    let cfg = load_config(\"app.toml\")?;\n    for item in cfg.items.iter() {\n"
      "        println!(\"{} => {}\", item.name, item.value);\n    }\n}\n",
      "2024-05-01T12:00:03Z INFO request id=7f3a path=/v1/orders status=200 latency_ms=42 "
      "user_agent=\"curl/8.4\"\n",
      "请把下面这段函数改成异步的版本，并保留原来的错误处理逻辑，不要改变公开接口的签名。",
  };
  std::string s = kParts[i % 5];
  // The different prime periods spread the data unevenly over the text: mail addresses fall on 3,
  // 20, 37 and so on, phone numbers on 5, 28, 51.
  if (i % 17 == 3) s += " contact: wang.lei@example-corp.cn ";
  if (i % 23 == 5) s += " 手机 13812345678 ";
  if (i % 31 == 7)
    s += " export OPENAI_API_KEY=sk-proj-" + std::to_string(1000000 + i) + "AbCdEfGhIjKlMnOpQr ";
  if (i % 41 == 11) s += " password=Tr0ub4dor" + std::to_string(i) + " ";
  return s;
}

// The target counts message text before JSON escaping and without the surrounding structure, and
// the loop adds whole messages of eight paragraphs. The written body is therefore somewhat larger
// than asked for.
std::string chat_body(std::size_t target_bytes) {
  boost::json::array messages;
  messages.push_back(
      boost::json::object{{"role", "system"}, {"content", "You are a helpful assistant."}});
  std::size_t size = 0;
  std::size_t i = 0;
  while (size < target_bytes) {
    std::string content;
    for (int k = 0; k < 8; ++k) content += paragraph(i++);
    size += content.size();
    messages.push_back(
        boost::json::object{{"role", i % 2 ? "user" : "assistant"}, {"content", content}});
  }
  boost::json::value body = {{"model", "gpt-4o"}, {"stream", true}, {"messages", messages}};
  return common::json::write(body);
}

// Arguments: the body's size, and 1 when the same body is sent again and again (its clean texts are
// then remembered) rather than texts the masker has not seen yet.
void mask_body(benchmark::State& state) {
  const std::string text = chat_body(static_cast<std::size_t>(state.range(0)));
  const bool resent = state.range(1) != 0;
  const boost::json::value parsed = boost::json::parse(text);
  auto masker = mask::Masker::create(all_on());
  std::size_t notes = 0;
  std::uint64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Masking rewrites the body in place, so each round needs a fresh copy, made while the clock
    // is paused.
    boost::json::value body = parsed;
    if (!resent) {
      // A prefix with a new number, "1. " then "2. ", makes every message text differ from those
      // of earlier rounds, so the masker cannot reuse what it remembers of them. The counter lives
      // outside the loop for that reason.
      std::string stamp = std::to_string(++round);
      stamp += ". ";
      for (auto& m : body.at("messages").as_array()) {
        auto& content = m.as_object()["content"].as_string();
        content = stamp + std::string(content.data(), content.size());
      }
    }
    state.ResumeTiming();
    auto f = masker->mask_request(body);
    notes = f.notes.size();
    benchmark::DoNotOptimize(f);
  }
  state.counters["notes"] = static_cast<double>(notes);
  // Counts the body as first generated, without the few bytes of prefix.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The 1 MB body runs only with unseen texts; the two smaller sizes run both ways.
BENCHMARK(mask_body)
    ->Args({1024, 0})
    ->Args({100 * 1024, 0})
    ->Args({1024 * 1024, 0})
    ->Args({1024, 1})
    ->Args({100 * 1024, 1})
    ->Unit(benchmark::kMicrosecond);

// Input shared by the restore benchmarks. The lease belongs to the masking that produced the
// placeholders in the text, so the two must stay together; it is held here because the masker
// itself goes away when make_reply returns.
struct Reply {
  std::shared_ptr<const mask::Lease> lease;
  std::string doc;                  // a whole reply document
  std::vector<std::string> events;  // the same text as a stream of small chunks
};

Reply make_reply(std::size_t target_bytes) {
  auto masker = mask::Masker::create(all_on());
  std::string secrets_text;
  for (int i = 0; i < 20; ++i)
    secrets_text += " key sk-proj-" + std::to_string(5000000 + i) + "AbCdEfGhIjKlMnOpQr mail li" +
                    std::to_string(i) + "@foo.cn";
  boost::json::value req = {{"input", secrets_text}};
  Reply r;
  auto f = masker->mask_request(req);
  r.lease = f.lease;
  // Read after mask_request, which has replaced the secrets in `req` by placeholders.
  const std::string masked(req.at("input").as_string());

  std::string content;
  std::size_t i = 0;
  while (content.size() < target_bytes) {
    content += paragraph(i++);
    // After every eighth paragraph the same opening 120 bytes of the masked text are inserted, so
    // placeholders recur throughout the reply.
    if (i % 8 == 0) content += masked.substr(0, 120);
  }
  boost::json::value doc = {
      {"id", "chatcmpl-1"},
      {"object", "chat.completion"},
      {"choices", boost::json::array{{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", content}}},
                                      {"finish_reason", "stop"}}}}};
  r.doc = common::json::write(doc);
  for (std::size_t at = 0; at < content.size();) {
    std::size_t n = std::min<std::size_t>(24, content.size() - at);
    // Lengthens the chunk while the next byte is a UTF-8 continuation byte (10xxxxxx), so no
    // character is split. If a three-byte character starts at offset 23, the chunk grows from 24
    // to 26 bytes. Placeholders get no such care and may fall across events.
    while (at + n < content.size() && (static_cast<unsigned char>(content[at + n]) & 0xC0) == 0x80)
      ++n;
    boost::json::value chunk = {
        {"id", "chatcmpl-1"},
        {"object", "chat.completion.chunk"},
        {"choices",
         boost::json::array{{{"index", 0}, {"delta", {{"content", content.substr(at, n)}}}}}}};
    r.events.push_back(common::json::write(chunk));
    at += n;
  }
  return r;
}

// The restore walk over a reply document the gateway already holds parsed.
void restore_reply(benchmark::State& state) {
  const Reply r = make_reply(static_cast<std::size_t>(state.range(0)));
  const boost::json::value parsed = boost::json::parse(r.doc);
  for (auto _ : state) {
    state.PauseTiming();
    // Restoring changes the document in place, so a second round on the same copy would find
    // nothing left to restore.
    boost::json::value doc = parsed;
    state.ResumeTiming();
    bool changed = mask::restore::restore_json(doc, *r.lease);
    benchmark::DoNotOptimize(changed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.doc.size()));
}
BENCHMARK(restore_reply)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

// A passed-through reply: its bytes parsed, restored and written again.
void restore_reply_bytes(benchmark::State& state) {
  const Reply r = make_reply(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Parsing is part of the measured work here and yields a new document each round, so no paused
    // copy is needed.
    boost::json::value doc = boost::json::parse(r.doc);
    bool changed = mask::restore::restore_json(doc, *r.lease);
    std::string out = common::json::write(doc);
    benchmark::DoNotOptimize(changed);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * r.doc.size()));
}
BENCHMARK(restore_reply_bytes)->Arg(100 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond);

void restore_stream(benchmark::State& state) {
  const Reply r = make_reply(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& e : r.events) bytes += e.size();
  for (auto _ : state) {
    // The restorer carries state from event to event, so each round starts a new one and feeds it
    // the events in order.
    mask::restore::StreamRestorer restorer(r.lease);
    std::size_t out = 0;
    for (const auto& e : r.events)
      for (auto& o : restorer.push(sse::SseOut{std::nullopt, e})) out += o.data.size();
    // Text may still be held back after the last event, so the stream is finished only once flush
    // has returned it.
    for (auto& o : restorer.flush()) out += o.data.size();
    benchmark::DoNotOptimize(out);
  }
  // Bytes are those of the events going in, JSON wrapping included, not just the reply text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(restore_stream)->Arg(100 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace
