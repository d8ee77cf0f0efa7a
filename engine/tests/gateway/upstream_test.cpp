/*
 * Pins down how a request to a model provider is put together and how its failure is read. The
 * first tests cover the URL, the headers and the body for each dialect; the later ones cover the
 * error text shown, the wait a provider asks for and the cutting of API keys out of text. Several
 * tests run a table of inputs and wanted results, and print the input or the case's name when a
 * row fails. Small helpers build a provider with one key and turn headers and bodies into plain
 * strings to compare.
 */
#include "gateway/upstream.hpp"

#include "common/json.hpp"
#include "gateway/route/keys.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace gateway::upstream;
using namespace std::chrono_literals;

// The dialect decides what is added to the base. Anthropic gets "/v1/messages", but a base ending
// in exactly "/v1" does not get a second one, while "/v1beta" and "/v2" do get it. Gemini carries
// the model in the path, drops a leading "models/" and picks its endpoint by the stream flag.
TEST(UpstreamUrl, PerDialect) {
  using K = model::Kind;
  struct Case {
    K kind;
    std::string base, model;
    bool stream;
    std::string want;
  } cases[] = {
      {K::openai_chat, "https://h/v1", "m", true, "https://h/v1/chat/completions"},
      {K::openai_responses, "https://h/v1", "m", false, "https://h/v1/responses"},
      {K::anthropic, "https://h/v1", "m", false, "https://h/v1/messages"},
      {K::anthropic, "https://h", "m", false, "https://h/v1/messages"},
      {K::anthropic, "https://h/v1beta", "m", false, "https://h/v1beta/v1/messages"},
      {K::anthropic, "https://h/v2", "m", false, "https://h/v2/v1/messages"},
      {K::gemini, "https://g", "models/gemini-x", true,
       "https://g/v1beta/models/gemini-x:streamGenerateContent?alt=sse"},
      {K::gemini, "https://g", "gemini-x", false,
       "https://g/v1beta/models/gemini-x:generateContent"},
      // The model is one path segment: nothing in it can reach another endpoint.
      {K::gemini, "https://g", "../../v1/files?x#y", false,
       "https://g/v1beta/models/..%2F..%2Fv1%2Ffiles%3Fx%23y:generateContent"},
      {K::gemini, "https://g", "a:b c\n", false,
       "https://g/v1beta/models/a%3Ab%20c%0A:generateContent"},
      {K::gemini, "https://g", "模型", false,
       "https://g/v1beta/models/%E6%A8%A1%E5%9E%8B:generateContent"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(upstream_url(c.kind, c.base, c.model, c.stream), c.want) << c.model;
}

// Builds the least an upstream call needs: a provider of the given kind, one key and the model
// "m". The extra map becomes the provider's own headers, which only the last header test fills.
gateway::route::Attempt attempt(model::Kind kind, std::string key = "sk-key-123",
                                std::map<std::string, std::string> extra = {}) {
  auto p = std::make_shared<model::Provider>();
  p->id = "p";
  p->kind = kind;
  p->headers = std::move(extra);
  return gateway::route::Attempt{p, 0, std::move(key), "m", 1.0};
}

// Keeps the order and every entry, so comparing the whole list also proves that nothing else was
// added.
std::vector<std::pair<std::string, std::string>> list(const gateway::Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : h) out.emplace_back(e.name, e.value);
  return out;
}

// The marker for a missing header differs from an empty value, so a test can tell the two apart.
std::string get(const gateway::Headers& h, std::string_view name) {
  const std::string_view* v = h.find(name);
  return v ? std::string(*v) : "(absent)";
}

// The host has to match as a whole, not as a piece of text: "myapi.openai.com" ends like the real
// host and "api.openai.co" is one letter short, and both are refused. For Azure a resource name
// must stand before the domain, so the bare "openai.azure.com" does not count. Odd or empty input
// gives false.
TEST(OfficialBase, OpenAiAndAzureInAnyLetterCase) {
  const struct {
    std::string base;
    bool want;
  } cases[] = {
      {"https://api.openai.com/v1", true},
      {"HTTPS://API.OpenAI.COM/v1", true},
      {"https://res.openai.azure.com/openai/v1", true},
      {"https://RES.OPENAI.AZURE.COM", true},
      {"https://myapi.openai.com/v1", false},
      {"https://api.openai.co/v1", false},
      {"https://openai.azure.com", false},
      {"http://127.0.0.1:8080/v1", false},
      {"://api.openai.co", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(official_base(c.base), c.want) << c.base;
}

// The last argument chooses the accept header: an event stream when true, JSON when false. A key
// of blanks counts as no key and sends no authorization header at all, rather than an empty
// "Bearer". Gemini's key goes in a header of its own.
TEST(UpstreamHeaders, AuthenticationPerDialect) {
  gateway::Headers client;
  auto chat = upstream_headers(attempt(model::Kind::openai_chat), client, false, true);
  EXPECT_EQ(list(chat), (std::vector<std::pair<std::string, std::string>>{
                            {"content-type", "application/json"},
                            {"accept", "text/event-stream"},
                            {"authorization", "Bearer sk-key-123"}}));
  auto keyless =
      upstream_headers(attempt(model::Kind::openai_responses, "  "), client, false, false);
  EXPECT_EQ(get(keyless, "authorization"), "(absent)");
  EXPECT_EQ(get(keyless, "accept"), "application/json");
  auto gemini = upstream_headers(attempt(model::Kind::gemini), client, false, false);
  EXPECT_EQ(get(gemini, "x-goog-api-key"), "sk-key-123");
  EXPECT_EQ(get(gemini, "authorization"), "(absent)");
}

// The third argument decides whether the client's version, beta and user-agent headers are passed
// on. Without it, or when the client sent none, the default version is used and the other two stay
// absent. Names match in any letter case.
TEST(UpstreamHeaders, AnthropicVersionAndForwardedClientHeaders) {
  gateway::Headers client;
  auto plain = upstream_headers(attempt(model::Kind::anthropic), client, true, false);
  EXPECT_EQ(get(plain, "x-api-key"), "sk-key-123");
  EXPECT_EQ(get(plain, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(get(plain, "user-agent"), "(absent)");

  client.add("Anthropic-Version", "2024-01-01");
  client.add("anthropic-beta", "tools-2024");
  client.add("user-agent", "claude-cli/1.0");
  auto forwarded = upstream_headers(attempt(model::Kind::anthropic), client, true, false);
  EXPECT_EQ(get(forwarded, "anthropic-version"), "2024-01-01");
  EXPECT_EQ(get(forwarded, "anthropic-beta"), "tools-2024");
  EXPECT_EQ(get(forwarded, "user-agent"), "claude-cli/1.0");
  auto not_forwarded = upstream_headers(attempt(model::Kind::anthropic), client, false, false);
  EXPECT_EQ(get(not_forwarded, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(get(not_forwarded, "anthropic-beta"), "(absent)");
  EXPECT_EQ(get(not_forwarded, "user-agent"), "(absent)");

  // A version that is not plain ASCII is dropped even though forwarding is on, and the default
  // takes its place.
  gateway::Headers odd;
  odd.add("anthropic-version", "版本");
  auto skipped = upstream_headers(attempt(model::Kind::anthropic), odd, true, false);
  EXPECT_EQ(get(skipped, "anthropic-version"), "2023-06-01");
}

// Names and values are trimmed before use, so " Authorization " replaces the header made from the
// key instead of standing beside it. Entries that cannot be a valid header are left out one by
// one, without failing the rest: a blank name, a name with a space, a value outside ASCII, and a
// value with a line break, which would otherwise start a header of its own.
TEST(UpstreamHeaders, ProviderExtrasComeLastAndMayReplaceAnything) {
  auto a = attempt(model::Kind::openai_chat, "sk-key-123",
                   {{" Authorization ", " Token abc "},
                    {"X-Extra", "1"},
                    {"  ", "blank name"},
                    {"X-Unicode", "值"},
                    {"X-Newline", "a\r\nInjected: 1"},
                    {"Bad Name", "x"}});
  auto h = upstream_headers(a, gateway::Headers{}, false, false);
  EXPECT_EQ(get(h, "authorization"), "Token abc");
  EXPECT_EQ(get(h, "x-extra"), "1");
  EXPECT_EQ(get(h, "x-unicode"), "(absent)");
  EXPECT_EQ(get(h, "x-newline"), "(absent)");
  EXPECT_EQ(get(h, "injected"), "(absent)");
  // Content-type, accept, the replaced authorization and x-extra: four of the six extras were
  // dropped or, for authorization, merged wrongly if this differs.
  EXPECT_EQ(h.size(), 4u);
}

// Returns the body as text, so the tests also check the order of members. The flag is written on
// each call, which lets one variable serve a whole test without carrying over an old result.
std::string body_of(model::Kind kind, std::string_view in, bool stream, bool asked,
                    bool* added = nullptr) {
  auto out = passthrough_body(kind, boost::json::parse(in), "up-model", stream, asked);
  if (added) *added = out.usage_added;
  return common::json::write(out.body);
}

// The spliced text must say exactly what passthrough_body's value says, keep every other byte of
// the client's, and give up wherever the value would change more than the model string.
TEST(PassthroughText, OnlyTheTopLevelModelStringChanges) {
  using K = model::Kind;
  struct Case {
    const char* name;
    K kind;
    std::string in;
    bool stream, asked;
    std::string model;
    std::optional<std::string> out;
  } cases[] = {
      {"renamed", K::openai_chat, R"({"model":"x","stream":false})", false, false, "up-model",
       R"({"model":"up-model","stream":false})"},
      {"spacing, nested names and numbers kept", K::anthropic,
       R"( { "metadata" : {"model":"inner"}, "model" : "x" ,"n":1.50,"t":[{"model":"y"}]} )", false,
       false, "up-model",
       R"( { "metadata" : {"model":"inner"}, "model" : "up-model" ,"n":1.50,"t":[{"model":"y"}]} )"},
      {"the name inside a string", K::openai_chat, R"({"note":"say \"model\": \"y\"","model":"x"})",
       false, false, "up", R"({"note":"say \"model\": \"y\"","model":"up"})"},
      {"an escaped value replaced whole", K::openai_chat, R"({"model":"a\"\u0062"})", false, false,
       "b", R"({"model":"b"})"},
      {"a model needing escapes", K::openai_chat, R"({"model":"x"})", false, false, "up\"m\\",
       R"({"model":"up\"m\\"})"},
      {"same model: the bytes as they are", K::openai_chat, R"({ "model":"up" })", false, false,
       "up", R"({ "model":"up" })"},
      {"a stream that asked for usage", K::openai_chat,
       R"({"model":"x","stream":true,"stream_options":{"include_usage":true}})", true, true, "up",
       R"({"model":"up","stream":true,"stream_options":{"include_usage":true}})"},
      {"gemini keeps its model in the path", K::gemini, R"({"contents":[],"model":"x"})", false,
       false, "up", R"({"contents":[],"model":"x"})"},
      {"no object", K::openai_chat, R"([1,2])", false, false, "up", R"([1,2])"},
      {"usage to be asked for", K::openai_chat, R"({"model":"x","stream":true})", true, false, "up",
       std::nullopt},
      {"an escaped name", K::openai_chat, R"({"mod\u0065l":"x"})", false, false, "up",
       std::nullopt},
      {"no model", K::openai_chat, R"({"messages":[]})", false, false, "up", std::nullopt},
      {"a model that is no string", K::anthropic, R"({"model":5})", false, false, "up",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = boost::json::parse(c.in);
    // The text and the value must come from the same input: the value tells what the body means,
    // and the text is what gets edited.
    const auto text = passthrough_text(c.kind, c.in, value, c.model, c.stream, c.asked);
    EXPECT_EQ(text, c.out);
    if (text) {
      // Compared after parsing, because the spliced text keeps the client's spacing and number
      // forms, such as 1.50, which writing the value out need not do.
      EXPECT_EQ(boost::json::parse(*text),
                passthrough_body(c.kind, value, c.model, c.stream, c.asked).body);
    }
  }
}

// The model is replaced where it stands, or appended when missing. Only a streaming chat request
// also gets include_usage, and the flag is true only when the call itself turned it on: it stays
// false when the client had asked already, and when stream_options is 7, which is left as it came.
// Anthropic bodies get the model alone, while Gemini bodies and arrays pass through unchanged.
TEST(PassthroughBody, ModelAndStreamUsage) {
  bool added = false;
  EXPECT_EQ(
      body_of(model::Kind::openai_chat, R"({"model":"x","stream":true})", true, false, &added),
      R"({"model":"up-model","stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_TRUE(added);
  EXPECT_EQ(body_of(model::Kind::openai_chat,
                    R"({"stream_options":{"include_usage":true},"model":"x"})", true, true, &added),
            R"({"stream_options":{"include_usage":true},"model":"up-model"})");
  EXPECT_FALSE(added);
  EXPECT_EQ(
      body_of(model::Kind::openai_chat, R"({"model":"x","stream_options":{"include_usage":false}})",
              true, false, &added),
      R"({"model":"up-model","stream_options":{"include_usage":true}})");
  EXPECT_TRUE(added);
  EXPECT_EQ(
      body_of(model::Kind::openai_chat, R"({"model":"x","stream_options":7})", true, false, &added),
      R"({"model":"up-model","stream_options":7})");
  EXPECT_FALSE(added);
  EXPECT_EQ(body_of(model::Kind::openai_chat, R"({"messages":[]})", false, false, &added),
            R"({"messages":[],"model":"up-model"})");
  EXPECT_FALSE(added);
  EXPECT_EQ(body_of(model::Kind::anthropic, R"({"model":"x","stream":true})", true, false, &added),
            R"({"model":"up-model","stream":true})");
  EXPECT_FALSE(added);
  EXPECT_EQ(body_of(model::Kind::gemini, R"({"contents":[]})", true, false), R"({"contents":[]})");
  EXPECT_EQ(body_of(model::Kind::openai_chat, R"([1,2])", true, false, &added), R"([1,2])");
  EXPECT_FALSE(added);
}

// A string message is looked for inside "error", also one level deeper, and in the top-level
// "message" and "detail". When "error" is an object without a usable message, the top-level one is
// not consulted and the whole body is shown, as the row with message 5 tells. Blank bodies fall
// back to a text with the status. Keys are shortened on the way, so "sk-proj-abcdefghijkl" keeps
// its first nine characters and a bearer token none. Each invalid byte becomes one U+FFFD.
TEST(ErrorMessage, FindsTheMessageOrFallsBackToText) {
  struct Case {
    std::uint16_t status;
    std::string body, want;
  } cases[] = {
      {400, R"({"error":{"message":"bad thing","type":"x"}})", "bad thing"},
      {400, R"({"message":"top"})", "top"},
      {400, R"({"detail":"detailed"})", "detailed"},
      {400, R"({"error":{"error":{"message":"nested"}}})", "nested"},
      {400, R"({"error":"plain error"})", "plain error"},
      {400, R"({"error":{"message":5},"message":"ignored"})",
       R"({"error":{"message":5},"message":"ignored"})"},
      {400, R"({"message":{"a":1}})", R"({"message":{"a":1}})"},
      {400, "  upstream exploded  ", "upstream exploded"},
      {503, "", "上游返回了 HTTP 503"},
      {503, " \n\t ", "上游返回了 HTTP 503"},
      {401, R"({"error":{"message":"Incorrect API key provided: sk-proj-abcdefghijkl"}})",
       "Incorrect API key provided: sk-proj-a…"},
      {401, "Authorization: Bearer abcdefghijkl was refused",
       "Authorization: Bearer … was refused"},
      {500, "bad \xff\xfe bytes", "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_message(c.status, c.body), c.want) << c.body;
}

TEST(ErrorMessage, LengthIsBounded) {
  // Plain text keeps 300 characters; a JSON message is cut at 400 plus "…".
  EXPECT_EQ(error_message(500, std::string(1000, 'x')), std::string(300, 'x'));
  std::string long_message = R"({"error":{"message":")" + std::string(1000, 'y') + R"("}})";
  EXPECT_EQ(error_message(500, long_message), std::string(400, 'y') + "…");
  // Each of these characters takes three bytes in UTF-8, so 400 of them are 1200 bytes: the limit
  // counts characters, and the cut never splits one.
  std::string chinese = R"({"message":")";
  for (int i = 0; i < 500; ++i) chinese += "错";
  chinese += R"("})";
  auto got = error_message(500, chinese);
  std::string want;
  for (int i = 0; i < 400; ++i) want += "错";
  EXPECT_EQ(got, want + "…");
}

// The millisecond header is tried first and loses its fraction (1500.7 gives 1500); a negative or
// non-numeric one gives way to retry-after. That takes whole seconds or a date, measured against
// the time passed in: 09:29 +0200 is 07:29 UTC, one minute after 07:28. A past date gives zero,
// which means no wait and differs from no result. Dates that contradict themselves, such as a
// wrong weekday or 31 February, and numbers too large to hold give no result.
TEST(ParseRetryAfter, MillisecondsSecondsAndDates) {
  // 2015-10-21T07:28:00Z
  const std::int64_t now = 1445412480000;
  struct Case {
    net::Headers headers;
    std::optional<std::chrono::milliseconds> want;
  } cases[] = {
      {{{"retry-after-ms", "1500.7"}}, 1500ms},
      {{{"Retry-After-Ms", " 20 "}, {"retry-after", "7"}}, 20ms},
      {{{"retry-after-ms", "-1"}, {"retry-after", "7"}}, 7s},
      {{{"retry-after-ms", "nan"}, {"retry-after", "+9"}}, 9s},
      {{{"retry-after-ms", "inf"}}, std::nullopt},
      {{{"retry-after", "1.5"}}, std::nullopt},
      {{{"retry-after", "-3"}}, std::nullopt},
      {{{"retry-after", "99999999999999999999999"}}, std::nullopt},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 0ms},
      {{{"retry-after", "Wed, 21 Oct 2015 07:20:00 GMT"}}, 0ms},
      {{{"retry-after", "Wed, 21 Oct 2015 07:29:30 GMT"}}, 90s},
      {{{"retry-after", "21 Oct 2015 09:29 +0200"}}, 60s},
      {{{"retry-after", "Wed, 21 Oct 2015 03:30:00 EDT"}}, 120s},
      {{{"retry-after", "Thu, 21 Oct 2015 07:29:30 GMT"}}, std::nullopt},
      {{{"retry-after", "Wed, 31 Feb 2015 07:29:30 GMT"}}, std::nullopt},
      {{{"retry-after", "soon"}}, std::nullopt},
      {{{"retry-after", "7\x80"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_retry_after(c.headers, now);
    // The last row has no headers, so there is no last value to print.
    EXPECT_EQ(got, c.want) << (c.headers.empty() ? "" : c.headers.back().second);
  }
}

// A key of five characters stays in the text even when configured, since cutting something that
// short would also hit ordinary words.
TEST(ScrubKeys, RemovesConfiguredKeysVerbatim) {
  EXPECT_EQ(scrub_keys("key ABCDEFGH1234 is bad, ABCDEFGH1234!", {"ABCDEFGH1234", "short"}),
            "key … is bad, …!");
  EXPECT_EQ(scrub_keys("a short key", {"short"}), "a short key");
}

// A provider's keys are cut as they are used: trimmed, blank ones skipped, short ones left alone.
TEST(ScrubKeys, AProvidersKeysAreCutAsTheyAreUsed) {
  model::Provider p;
  p.api_keys = {"  ABCDEFGH1234\t", "", "   ", "short", "sk-second-key-5678"};
  // The tab after the third key belongs to the text, not to the key, so it has to survive. The
  // last look-alike is one character short and must not be cut.
  const std::string text =
      "ABCDEFGH1234 then sk-second-key-5678 and ABCDEFGH1234\t again, short stays, "
      "ABCDEFGH123 is not the key";
  const std::string want = "… then … and …\t again, short stays, ABCDEFGH123 is not the key";
  EXPECT_EQ(scrub_keys_of(text, p), want);
  // Both ways have to agree: handing over the provider, or first collecting its usable keys and
  // cutting those.
  EXPECT_EQ(scrub_keys(text, gateway::route::usable_keys(p)), want);
  EXPECT_EQ(scrub_keys_of("", p), "");
  // Two keys that touch give two marks, not one.
  EXPECT_EQ(scrub_keys_of("ABCDEFGH1234ABCDEFGH1234", p), "……");
}

// Every occurrence is cut wherever it stands in a long reply: at each offset from the start to the
// very end, beside look-alikes that share the key's first and last byte, and run together.
TEST(ScrubKeys, CutsEveryOccurrenceAtAnyPlaceInALongText) {
  const std::string key = "sk-proj-Abc123xyz";
  // Cuts by a plain search, one occurrence after another.
  const auto reference = [&](std::string text) {
    // The mark is three bytes long in UTF-8, so searching on from three bytes later starts right
    // after it.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "…");
    return text;
  };
  // Near misses that must stay: a wrong last letter, a missing last letter, and a doubled first
  // letter with a space inside.
  const std::string filler =
      "the answer is s and t, sk-proj-Abc123xyt, sk-proj-Abc123xy, ssk-proj-Abc12 3xyz ";
  std::vector<std::string> texts;
  // The text is cut to 90 bytes, so the offsets 0 to 90 put the key at the very start, at each
  // place between and at the very end. With its 17 bytes, each text is 107 long.
  for (std::size_t at = 0; at <= 90; ++at) {
    std::string text = filler + filler;
    text.resize(90);
    text.insert(at, key);
    texts.push_back(text);
  }
  texts.push_back(key + key + key);
  texts.push_back(filler + key + key + filler + key);
  // Runs of the key's first byte before it and of its last byte after it give many false starts
  // and ends around one real match.
  texts.push_back(std::string(40, 's') + key + std::string(40, 'z'));
  // Holds no key at all and must come back unchanged.
  texts.push_back(std::string(200, 'x'));
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(scrub_keys(text, {key}), reference(text));
  }
}

}  // namespace
