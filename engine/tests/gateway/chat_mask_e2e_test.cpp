// Secrets leave the machine only as placeholders, and the upstream's echo of a placeholder reaches
// the client as the original secret: whole and streamed, same dialect and translated.

#include "chat_support.hpp"

#include <re2/re2.h>

namespace {

using namespace chattest;
using K = model::Kind;

const std::string kSecret = "qv-" + std::string("abcdefghij0123456789abcdefghij0123456789");

std::string placeholder_in(const std::string& body) {
  static const RE2 re(R"((\{\{API_KEY_[a-z2-7]{8}\}\}))");
  std::string found;
  RE2::PartialMatch(body, re, &found);
  return found;
}

struct Case {
  K client;
  K upstream;
  bool stream;
};

std::string name_of(const Case& c) {
  return std::string(model::name_of(c.client)) + "->" + std::string(model::name_of(c.upstream)) +
         (c.stream ? " stream" : "");
}

TEST(MaskEndToEnd, PlaceholdersGoUpAndSecretsComeBackInEveryDialect) {
  std::vector<Case> cases;
  for (K k : {K::openai_chat, K::openai_responses, K::anthropic, K::gemini}) {
    for (bool stream : {false, true}) {
      cases.push_back({k, k, stream});
      cases.push_back({k, k == K::gemini ? K::openai_chat : K::gemini, stream});
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(name_of(c));
    Gateway gw;
    std::string seen_placeholder;
    bool leaked = false;
    fake::Server up([&](const fake::Seen& seen) {
      leaked = seen.body.find(kSecret) != std::string::npos;
      seen_placeholder = placeholder_in(seen.body);
      const std::string echo = "key " + seen_placeholder + " ok";
      if (!c.stream) return json_reply(200, whole_reply(c.upstream, text_response(echo)));
      // The placeholder is split across two stream events.
      const auto cut = echo.size() / 2;
      std::vector<ir::Event> events{ir::Event::Start{"up-1", "up-model", std::nullopt},
                                    ir::Event::Text{echo.substr(0, cut)},
                                    ir::Event::Text{echo.substr(cut)},
                                    ir::Event::Usage{ir::Usage{10, 5, 0, 0, 0}},
                                    ir::Event::Finish{ir::FinishReason::Stop}};
      return sse_reply(stream_reply(c.upstream, events));
    });
    gw.configure({provider("p1", "P1", c.upstream, up)}, {route("test-model", {{"p1", "m"}})});
    auto policies = std::make_shared<model::Policies>();
    policies->mask.secrets = model::MaskMode::mask;
    gw.settings([&](gateway::GatewaySettings& s) { s.policies = policies; });

    ir::Request req = hello_request(c.stream);
    req.messages[0].parts[0] = ir::Part::Text{"please store " + kSecret + " safely"};
    auto r = gw.post(c.client, "test-model", client_body(c.client, req, "test-model"), c.stream);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(leaked);
    EXPECT_FALSE(seen_placeholder.empty());
    Seen got = c.stream ? read_stream(c.client, r.body) : read_whole(c.client, r.body);
    EXPECT_EQ(got.text, "key " + kSecret + " ok");
    EXPECT_EQ(r.body.find(seen_placeholder), std::string::npos);
    auto rec = gw.sink->wait(0);
    ASSERT_EQ(rec.masked.size(), 1u);
    EXPECT_EQ(rec.masked[0].kind, "API_KEY");
  }
}

}  // namespace
