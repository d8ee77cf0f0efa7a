// Secrets leave the machine only as placeholders, and the upstream's echo of a placeholder reaches
// the client as the original secret: whole and streamed, same dialect and translated.

#include "chat_support.hpp"

#include "mask/mask.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>

namespace {

using namespace chattest;
using K = model::Kind;

// Puts a secret in a prompt, has a fake upstream echo the placeholder it received, and checks that
// the client reads the original secret. The handler records what went up, so a test knows the
// placeholder only after its post has returned. Later tests cut the echo at chosen places, because
// a placeholder split over events can be restored only once its pieces are joined. Test secrets
// share one form, "qv-" followed by 40 characters.
const std::string kSecret = "qv-" + std::string("abcdefghij0123456789abcdefghij0123456789");

// Gives the first placeholder in the body, or an empty string when nothing matches, so callers
// check for empty before they rely on the result.
std::string placeholder_in(const std::string& body) {
  static const RE2 re(R"((\{\{API_KEY_[a-z2-7]{8}\}\}))");
  std::string found;
  RE2::PartialMatch(body, re, &found);
  return found;
}

// One run: the client's dialect, the provider's dialect and whether the reply is streamed. Where
// the two dialects differ, the placeholder must also survive translation in both directions.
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
  // Each dialect is paired with itself and with one foreign upstream: Gemini for the others,
  // OpenAI chat for Gemini itself. Four dialects, two pairings and two reply forms give 16 cases.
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
    // Declared after the variables its handler captures by reference, so the server is destroyed
    // before them.
    fake::Server up([&](const fake::Seen& seen) {
      // Searches the raw request body, so the secret would be noticed in any field, not just in
      // the message text.
      leaked = seen.body.find(kSecret) != std::string::npos;
      seen_placeholder = placeholder_in(seen.body);
      const std::string echo = "key " + seen_placeholder + " ok";
      if (!c.stream) return json_reply(200, whole_reply(c.upstream, text_response(echo)));
      // The placeholder is split across two stream events.
      const auto cut = echo.size() / 2;
      // The echo is 4 + 20 + 3 = 27 characters, so the cut is 13: the first event ends in
      // "{{API_KEY" and the second begins with the underscore. Neither piece alone matches the
      // placeholder pattern.
      std::vector<ir::Event> events{
          ir::Event::Start{"up-1", "up-model", std::nullopt}, ir::Event::Text{echo.substr(0, cut)},
          ir::Event::Text{echo.substr(cut)}, ir::Event::Usage{ir::Usage{10, 5, 0, 0, 0}},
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
    // An empty placeholder would fail here too, since searching for an empty string finds it at
    // position 0.
    EXPECT_EQ(r.body.find(seen_placeholder), std::string::npos);
    auto rec = gw.sink->wait(0);
    // The prompt holds one secret, so the record must list one masked item. Its kind is the same
    // word that stands inside the placeholder.
    ASSERT_EQ(rec.masked.size(), 1u);
    EXPECT_EQ(rec.masked[0].kind, "API_KEY");
  }
}

// The text of each choice of a streamed reply, as a client of the dialect puts it together.
std::map<std::int64_t, std::string> texts_by_choice(const std::string& body) {
  // Events still pending when the input ends come out of finish(), so they are added after those
  // from push(). A parse error fails the test and leaves just the finish() events to read.
  sse::SseParser parser;
  auto events = parser.push(body);
  EXPECT_TRUE(events.ok());
  auto all = events ? std::move(events).value() : std::vector<sse::SseEvent>{};
  for (auto& e : parser.finish()) all.push_back(std::move(e));
  std::map<std::int64_t, std::string> texts;
  for (const auto& ev : all) {
    // The end marker is not JSON and would make the parse below throw.
    if (ev.data == "[DONE]") continue;
    auto v = json::parse(ev.data);
    // Text is appended under the choice's own index, so interleaved choices are put together
    // separately. A delta without string content, such as a role or finish chunk, adds nothing.
    if (auto* choices = v.as_object().if_contains("choices"))
      for (const auto& c : choices->as_array())
        if (auto* content = c.at("delta").as_object().if_contains("content");
            content && content->is_string())
          texts[c.at("index").to_number<std::int64_t>()] += content->as_string();
    // Gemini's form of the same thing. The at() calls throw if a candidate lacks content, parts,
    // text or an index, so such a frame ends the test with an exception.
    if (auto* candidates = v.as_object().if_contains("candidates"))
      for (const auto& c : candidates->as_array())
        for (const auto& part : c.at("content").at("parts").as_array())
          texts[c.at("index").to_number<std::int64_t>()] += part.at("text").as_string();
  }
  return texts;
}

// Builds one event by hand so that the choice index can be set freely. Any dialect other than
// OpenAI chat gets the Gemini form.
std::string choice_frame(K k, int index, std::string_view text) {
  if (k == K::openai_chat) {
    json::object choice{{"index", index}, {"delta", json::object{{"content", text}}}};
    return frame(json::serialize(json::object{
        {"id", "c1"}, {"object", "chat.completion.chunk"}, {"choices", json::array{choice}}}));
  }
  json::object part{{"text", text}};
  json::object candidate{{"content", json::object{{"parts", json::array{part}}, {"role", "model"}}},
                         {"index", index}};
  return frame(json::serialize(json::object{{"candidates", json::array{candidate}}}));
}

TEST(MaskEndToEnd, EveryChoiceOfAStreamGetsItsOwnSecretsBack) {
  for (K k : {K::openai_chat, K::gemini}) {
    // Each script gets the placeholder the upstream saw and gives the stream's frames.
    struct Script {
      std::string name;
      // Called in the upstream's handler, once the placeholder is known; want is called after the
      // reply has arrived, with that same placeholder.
      std::function<std::vector<std::string>(const std::string&)> frames;
      std::function<std::map<std::int64_t, std::string>(const std::string&)> want;
    } scripts[] = {
        {"a placeholder cut in two with the other choice between the pieces",
         [&](const std::string& ph) {
           // Choice 0 stops at "{{API_KE" and choice 1 at "{{AP" before either is completed.
           // Unfinished text must be kept per choice: one shared buffer would join the start of
           // one placeholder to the other choice's text.
           return std::vector<std::string>{choice_frame(k, 0, "first " + ph.substr(0, 8)),
                                           choice_frame(k, 1, "SECOND " + ph.substr(0, 4)),
                                           choice_frame(k, 0, ph.substr(8) + " done"),
                                           choice_frame(k, 1, ph.substr(4) + " too")};
         },
         [](const std::string&) {
           return std::map<std::int64_t, std::string>{{0, "first " + kSecret + " done"},
                                                      {1, "SECOND " + kSecret + " too"}};
         }},
        {"both choices end in the beginning of a placeholder",
         [&](const std::string& ph) {
           // Choice 0 ends in "{{API_" and choice 1 in "{", which might each begin a placeholder
           // but never go on. Text held back for that reason must still reach the client,
           // unchanged, when the stream ends.
           return std::vector<std::string>{choice_frame(k, 0, ph + " then " + ph.substr(0, 6)),
                                           choice_frame(k, 1, "other {")};
         },
         [](const std::string& ph) {
           return std::map<std::int64_t, std::string>{{0, kSecret + " then " + ph.substr(0, 6)},
                                                      {1, "other {"}};
         }},
    };
    for (const auto& script : scripts) {
      SCOPED_TRACE(std::string(model::name_of(k)) + ": " + script.name);
      Gateway gw;
      std::string seen_placeholder;
      fake::Server up([&](const fake::Seen& seen) {
        seen_placeholder = placeholder_in(seen.body);
        std::string body;
        for (const auto& f : script.frames(seen_placeholder)) body += f;
        // No choice frame carries a finish reason, so the stream's end is shown by this marker
        // alone or, for Gemini, by the end of the body.
        if (k == K::openai_chat) body += frame("[DONE]");
        return sse_reply(std::move(body));
      });
      gw.configure({provider("p1", "P1", k, up)}, {route("test-model", {{"p1", "m"}})});
      auto policies = std::make_shared<model::Policies>();
      policies->mask.secrets = model::MaskMode::mask;
      gw.settings([&](gateway::GatewaySettings& s) { s.policies = policies; });

      ir::Request req = hello_request(true);
      req.messages[0].parts[0] = ir::Part::Text{"please store " + kSecret + " safely"};
      // The number of choices is written into the finished JSON body, under the name each dialect
      // uses for it.
      auto body = json::parse(client_body(k, req, "test-model")).as_object();
      if (k == K::openai_chat)
        body["n"] = 2;
      else
        body["generationConfig"].as_object()["candidateCount"] = 2;
      auto r = gw.post(k, "test-model", json::serialize(body), true);
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_FALSE(seen_placeholder.empty());
      EXPECT_EQ(texts_by_choice(r.body), script.want(seen_placeholder));
      gw.sink->wait(0);
    }
  }
}

// A masking gateway in front of one upstream of dialect `up`, which answers with `script`.
struct MaskingGateway {
  MaskingGateway(K up_kind, std::function<fake::Reply(const fake::Seen&)> script)
      : up(std::move(script)) {
    gw.configure({provider("p1", "P1", up_kind, up)}, {route("test-model", {{"p1", "m"}})});
    auto policies = std::make_shared<model::Policies>();
    policies->mask.secrets = model::MaskMode::mask;
    gw.settings([&](gateway::GatewaySettings& s) { s.policies = policies; });
  }
  // Members are built in this order whatever the initializer list says, so both exist when the
  // constructor body connects them. The upstream is destroyed first, then the gateway.
  Gateway gw;
  fake::Server up;
};

// An upstream stream whose events come from one encoder, with raw bytes of its own between them.
struct StreamScript {
  explicit StreamScript(K k) : enc(dialect::encoder(k, "up-model", true)) {}
  // One event may give several frames or none; they are appended in the encoder's order.
  void add(const ir::Event& e) {
    for (const auto& f : enc->encode(e)) f.append_to(body);
  }
  // Call once, after the last add(): it appends the encoder's closing frames and moves the body
  // out, leaving the script spent.
  std::string end() {
    for (const auto& f : enc->finish()) f.append_to(body);
    return std::move(body);
  }
  std::unique_ptr<dialect::Encoder> enc;
  // Open to the tests, which append raw frames between two add() calls. The encoder does not see
  // those bytes, so its own state carries on as if nothing came between.
  std::string body;
};

std::vector<std::string> placeholders_in(const std::string& body) {
  static const RE2 re(R"((\{\{API_KEY_[a-z2-7]{8}\}\}))");
  std::vector<std::string> found;
  // A view into body that moves past each match, so placeholders are found from left to right and
  // repeated ones are kept.
  re2::StringPiece rest(body);
  std::string one;
  while (RE2::FindAndConsume(&rest, re, &one)) found.push_back(one);
  return found;
}

// Events that carry no text (a ping, an empty chunk) between the two pieces of a placeholder, cut
// at every place: the client reads the secret whole.
TEST(MaskEndToEnd, AnEventWithoutTextInsideAPlaceholderLeavesItWhole) {
  for (K k : {K::anthropic, K::openai_chat}) {
    SCOPED_TRACE(model::name_of(k));
    // The loop below moves the cut between posts and the handler reads it for each request, so one
    // gateway and one upstream serve all the cuts.
    std::atomic<std::size_t> cut{1};
    std::string seen_placeholder;
    MaskingGateway m(k, [&](const fake::Seen& seen) {
      seen_placeholder = placeholder_in(seen.body);
      const std::string& ph = seen_placeholder;
      StreamScript s(k);
      s.add(ir::Event::Start{"up-1", "up-model", std::nullopt});
      // With cut 1 this piece ends in a single "{"; with cut 19 only the last "}" is left for the
      // next piece.
      s.add(ir::Event::Text{"key " + ph.substr(0, cut)});
      s.body += k == K::anthropic
                    ? frame(R"({"type": "ping"})", "ping")
                    : frame(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,)"
                            R"("delta":{}}]})");
      s.add(ir::Event::Text{ph.substr(cut) + " ok"});
      s.add(ir::Event::Usage{ir::Usage{10, 5, 0, 0, 0}});
      s.add(ir::Event::Finish{ir::FinishReason::Stop});
      return sse_reply(s.end());
    });
    ir::Request req = hello_request(true);
    req.messages[0].parts[0] = ir::Part::Text{"please store " + kSecret + " safely"};
    const std::string body = client_body(k, req, "test-model");
    // Two braces, the 8 characters of "API_KEY_", 8 more from the pattern and two braces make 20.
    // Cuts run from 1 to 19, so neither piece is ever empty.
    const std::size_t length = 20;  // of a placeholder of this kind
    for (; cut < length; ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      auto r = m.gw.post(k, "test-model", body, true);
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(seen_placeholder.size(), length);
      EXPECT_EQ(read_stream(k, r.body).text, "key " + kSecret + " ok");
      // JSON syntax never puts two opening braces side by side, so "{{" here can come only from
      // placeholder text inside a string.
      EXPECT_EQ(r.body.find("{{"), std::string::npos) << r.body;
    }
  }
}

// Parallel tool calls of one choice whose argument pieces alternate, each carrying its own secret
// cut at every place, reach clients of every streaming form with both arguments whole.
TEST(MaskEndToEnd, InterleavedToolCallsGetTheirOwnSecretsBack) {
  // The two secrets differ, so arguments restored into the wrong call would show up in the
  // comparison.
  const std::array<std::string, 2> secrets{kSecret, "qv-" + std::string(40, 'z')};
  for (K client : {K::openai_chat, K::anthropic, K::openai_responses}) {
    SCOPED_TRACE(model::name_of(client));
    std::atomic<std::size_t> cut{1};
    std::vector<std::string> seen;
    MaskingGateway m(K::openai_chat, [&](const fake::Seen& request) {
      seen = placeholders_in(request.body);
      // Keeps seen[call] below within range; the error status then fails the test's check for 200.
      if (seen.size() != 2) return json_reply(500, error_json("placeholders missing"));
      StreamScript s(K::openai_chat);
      s.add(ir::Event::Start{"up-1", "up-model", std::nullopt});
      for (std::uint32_t call : {0u, 1u})
        s.add(ir::Event::ToolCall{call, "call_" + std::to_string(call), "store", std::nullopt});
      // Both calls are already open, so argument pieces arrive in the order 0, 1, 0, 1. With cut
      // 1, call 0 first gets {"k":"{ and its other 19 placeholder characters come only after call
      // 1's first piece.
      for (std::uint32_t call : {0u, 1u})
        s.add(ir::Event::ToolArgs{call, "{\"k\":\"" + seen[call].substr(0, cut)});
      for (std::uint32_t call : {0u, 1u})
        s.add(ir::Event::ToolArgs{call, seen[call].substr(cut) + "\"}"});
      s.add(ir::Event::Finish{ir::FinishReason::ToolCalls});
      return sse_reply(s.end());
    });
    ir::Request req = hello_request(true);
    req.messages[0].parts[0] =
        ir::Part::Text{"store " + secrets[0] + " and then " + secrets[1] + " please"};
    const std::string body = client_body(client, req, "test-model");
    for (; cut < 20; ++cut) {
      SCOPED_TRACE("cut at " + std::to_string(cut));
      auto r = m.gw.post(client, "test-model", body, true);
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_EQ(seen.size(), 2u);
      const auto got = read_stream(client, r.body);
      ASSERT_EQ(got.calls.size(), 2u) << r.body;
      for (std::size_t call = 0; call < 2; ++call) {
        // Parsing shows that the joined pieces still form complete JSON, before the value is
        // compared.
        auto args = ir::parse_json(got.calls[call].second);
        ASSERT_TRUE(args) << got.calls[call].second;
        // The placeholders went up in the order of the text: the first call carries the first.
        EXPECT_EQ(args->at("k").as_string(), secrets[call]);
      }
    }
  }
}

// One request masking more distinct secrets than the shared vault keeps gets every one back,
// whole and streamed.
TEST(MaskEndToEnd, MoreSecretsThanTheVaultHoldsAllComeBack) {
  const std::size_t count = mask::Masker::kVaultCap + 1000;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    // Padding keeps each secret at 43 characters while the number makes it distinct: 7 becomes 39
    // times "k" and "7", 1234 becomes 36 times "k" and "1234".
    text += "qv-" + std::string(40 - n.size(), 'k') + n + "\n";
  }
  std::string echoed;
  bool stream = false;
  MaskingGateway m(K::openai_chat, [&](const fake::Seen& seen) {
    echoed.clear();
    // One placeholder per line, as the secrets stand in the prompt, so the restored reply must
    // equal the prompt text exactly. The string is cleared first because the handler runs for both
    // rounds.
    for (const auto& ph : placeholders_in(seen.body)) echoed += ph + "\n";
    if (!stream) return json_reply(200, whole_reply(K::openai_chat, text_response(echoed)));
    // In pieces that cut placeholders here and there.
    StreamScript s(K::openai_chat);
    s.add(ir::Event::Start{"up-1", "up-model", std::nullopt});
    // A placeholder and its newline take 21 bytes, and 997 = 47 * 21 + 10, so the first cut falls
    // 10 characters into a placeholder. Each later cut moves on by 10 within the line, which
    // reaches every offset after 21 cuts.
    for (std::size_t at = 0; at < echoed.size(); at += 997)
      s.add(ir::Event::Text{echoed.substr(at, 997)});
    s.add(ir::Event::Finish{ir::FinishReason::Stop});
    return sse_reply(s.end());
  });
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    stream = streamed;
    ir::Request req = hello_request(streamed);
    req.messages[0].parts[0] = ir::Part::Text{text};
    auto r = m.gw.post(K::openai_chat, "test-model", client_body(K::openai_chat, req, "test-model"),
                       streamed);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
    // Counts the echoed lines to show that each secret went up as a placeholder, before the way
    // back is judged.
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), '\n'), static_cast<long>(count));
    const auto got =
        streamed ? read_stream(K::openai_chat, r.body) : read_whole(K::openai_chat, r.body);
    // Compared as a bool so that a failure does not print two huge texts; the message tells how
    // many placeholders were left in the reply instead.
    EXPECT_TRUE(got.text == text) << "the reply differs; it holds "
                                  << placeholders_in(got.text).size() << " placeholders";
  }
}

}  // namespace
