// The stream state on its own: counts, splitting, restoring across events, and its end.

#include "gateway/chat/stream_state.hpp"

#include "dialect/codecs.hpp"
#include "mask/mask.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace {

namespace json = boost::json;
using gateway::chat::Chunks;
using gateway::chat::StreamState;
using K = model::Kind;

std::string text_of(const Chunks& chunks) {
  std::string out;
  for (const auto& c : chunks) out += *c;
  return out;
}

StreamState converted(K client, model::Think think = model::Think::keep,
                      std::shared_ptr<const mask::Lease> lease = nullptr) {
  StreamState::Options o;
  o.client = client;
  o.encoder = dialect::encoder(client, "m", true);
  o.think = think;
  o.masker = std::move(lease);
  return StreamState(std::move(o));
}

TEST(StreamState, UsageKeepsTheLargestCounts) {
  auto s = converted(K::anthropic);
  Chunks out;
  s.event(nullptr, {ir::Event::Usage{{10, 5, 0, 0, 0}}, ir::Event::Usage{{0, 3, 2, 0, 0}}}, out);
  EXPECT_EQ(s.usage().output, 5u);
  EXPECT_EQ(s.usage().input, 10u);
  EXPECT_EQ(s.usage().cached, 2u);
  auto dec = dialect::decoder(K::anthropic);
  EXPECT_FALSE(s.finish(*dec, 99, out));  // nothing to estimate
  EXPECT_EQ(s.usage().input, 10u);
  Chunks again;
  EXPECT_FALSE(s.finish(*dec, 99, again));  // a second finish does nothing
  EXPECT_TRUE(again.empty());
}

// The output count a record takes: the provider's own once it said the reply ended, however small;
// before that (a running or provisional count, as Anthropic's message_start gives) at least the
// estimate from the text passed on. Counts of the input side stand as reported. The same with an
// encoder and in pass-through.
TEST(StreamState, AnOutputCountIsFinalOnlyOnceTheReplyEnded) {
  using E = ir::Event;
  const std::string text(4000, 'x');  // 1000 tokens by the estimate
  const ir::FinishReason stop = ir::FinishReason::Stop;
  struct Case {
    std::string name;
    std::vector<ir::Event> events;
    std::uint64_t output;
    bool estimated;
  };
  const Case cases[] = {
      {"a provisional count", {E::Usage{{25, 1, 3, 0, 2}}, E::Text{text}}, 1000, true},
      {"a running count above the estimate",
       {E::Usage{{25, 1500, 3, 0, 2}}, E::Text{text}},
       1500,
       false},
      {"a final count",
       {E::Usage{{25, 1, 3, 0, 2}}, E::Text{text}, E::Usage{{0, 7, 0, 0, 0}}, E::Finish{stop}},
       7,
       false},
      {"a final count after the finish",
       {E::Usage{{25, 1, 3, 0, 2}}, E::Text{text}, E::Finish{stop}, E::Usage{{25, 7, 3, 0, 2}}},
       7,
       false},
      {"a finish without a count",
       {E::Usage{{25, 0, 3, 0, 2}}, E::Text{text}, E::Finish{stop}},
       1000,
       true},
  };
  for (const auto& c : cases) {
    for (bool pass_through : {false, true}) {
      SCOPED_TRACE(c.name + (pass_through ? " (pass-through)" : ""));
      StreamState::Options o;
      o.client = K::openai_chat;
      if (!pass_through) o.encoder = dialect::encoder(K::openai_chat, "m", true);
      StreamState s(std::move(o));
      Chunks out;
      s.event(nullptr, c.events, out);
      EXPECT_EQ(s.settle_output(), c.estimated);
      EXPECT_EQ(s.usage().output, c.output);
      EXPECT_FALSE(s.settle_output());
      EXPECT_EQ(s.usage().input, 25u);
      EXPECT_EQ(s.usage().cached, 3u);
      EXPECT_EQ(s.usage().cache_write, 2u);
    }
  }
}

TEST(StreamState, HeldThinkingTextGoesOutBeforeAToolCall) {
  auto s = converted(K::openai_chat, model::Think::split);
  Chunks out;
  s.event(nullptr, {ir::Event::Text{"<think>plan <"}}, out);
  s.event(nullptr, {ir::Event::Usage{{1, 1, 0, 0, 0}}}, out);  // does not cut a possible tag
  s.event(nullptr, {ir::Event::ToolCall{0, "call_1", "lookup", std::nullopt}}, out);
  const auto body = text_of(out);
  // "plan " goes out at once; the "<" that might have begun a tag only before the tool call.
  const auto thinking = body.find(R"("reasoning_content":"<")");
  const auto call = body.find("lookup");
  ASSERT_NE(thinking, std::string::npos) << body;
  ASSERT_NE(call, std::string::npos);
  EXPECT_LT(thinking, call);
  EXPECT_NE(body.find(R"("reasoning_content":"plan ")"), std::string::npos);
}

TEST(StreamState, PlaceholderCutBetweenEventsIsRestoredWhole) {
  model::MaskCfg cfg;
  cfg.custom = model::MaskMode::mask;
  cfg.words = {"zebra-secret"};
  auto masker = mask::Masker::create(cfg);
  json::value body = json::parse(R"({"messages":[{"role":"user","content":"say zebra-secret"}]})");
  auto found = masker->mask_request(body);
  ASSERT_TRUE(found.lease);
  std::string said(body.at_pointer("/messages/0/content").as_string());
  const std::string placeholder = said.substr(said.find("{{"));

  auto s = converted(K::openai_chat, model::Think::keep, found.lease);
  Chunks out;
  s.event(nullptr, {ir::Event::Text{"it is " + placeholder.substr(0, 6)}}, out);
  s.event(nullptr, {ir::Event::Text{placeholder.substr(6) + " ok"}}, out);
  auto dec = dialect::decoder(K::openai_chat);
  s.finish(*dec, 1, out);
  const auto text = text_of(out);
  EXPECT_NE(text.find("zebra-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("{{"), std::string::npos) << text;

  // Still incomplete when the stream ends: released by flush as it is.
  auto t = converted(K::openai_chat, model::Think::keep, found.lease);
  Chunks tail;
  t.event(nullptr, {ir::Event::Text{"end " + placeholder.substr(0, 6)}}, tail);
  t.flush(tail);
  EXPECT_NE(text_of(tail).find(placeholder.substr(0, 6)), std::string::npos);
}

TEST(StreamState, ErrorEndsAConvertedStream) {
  auto s = converted(K::openai_chat);
  Chunks out;
  s.event(nullptr, {ir::Event::Text{"a"}, ir::Event::Error{503, "down"}, ir::Event::Text{"b"}},
          out);
  EXPECT_TRUE(s.ended());
  ASSERT_TRUE(s.error());
  EXPECT_EQ(s.error()->status, 503);
  const auto before = out.size();
  s.event(nullptr, {ir::Event::Text{"c"}}, out);
  auto dec = dialect::decoder(K::openai_chat);
  EXPECT_FALSE(s.finish(*dec, 5, out));
  EXPECT_EQ(out.size(), before);
  EXPECT_EQ(text_of(out).find("\"b\""), std::string::npos);
}

}  // namespace
