// Client bodies whose text and parsed value could part ways: repeated members, numbers beyond what
// a value holds, escaped lone surrogates. What goes upstream must say what was routed.

#include "chat_support.hpp"

#include "gateway/chat/entry.hpp"

namespace {

using namespace chattest;
using K = model::Kind;

// The handler ignores what was asked and gives every request the same whole, non-streamed reply in
// dialect k. Both arguments are captured by value because the server calls the handler after this
// function has returned.
fake::Server::Handler answer(K k, std::string text) {
  return
      [k, text](const fake::Seen&) { return json_reply(200, whole_reply(k, text_response(text))); };
}

// Each search resumes one character past the last match, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(ChatBody, RepeatedMembersNeverReachTheProviderAsTheClientsBytes) {
  // The two members disagree on purpose: only "test-model", the later one, has a route below, and
  // "elsewhere" has none.
  const std::string chat =
      R"({"model":"elsewhere","model":"test-model","messages":[{"role":"user","content":"hi"}]})";
  const std::string anthropic =
      R"({"model":"elsewhere","max_tokens":9,"model":"test-model","messages":[{"role":"user","content":"hi"}]})";
  // A repeat deep inside the body changes nothing routed, yet the provider still gets one member.
  const std::string nested =
      R"({"model":"test-model","messages":[{"role":"user","content":"a","content":"b"}]})";
  struct Case {
    std::string name;
    K dialect;
    std::string body;
    // The quotes are part of the needle, so the member "model" is counted while the value
    // "test-model" is not.
    std::string member;
  };
  const Case cases[] = {{"chat model", K::openai_chat, chat, R"("model")"},
                        {"anthropic model", K::anthropic, anthropic, R"("model")"},
                        {"nested content", K::openai_chat, nested, R"("content")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway and provider for each case keep the request count at one and let the provider
    // speak the client's own dialect, where the body needs no translation.
    Gateway gw;
    fake::Server up(answer(c.dialect, "ok"));
    gw.configure({provider("p1", "P1", c.dialect, up)}, {route("test-model", {{"p1", "routed"}})});
    auto r = gw.post(c.dialect, "test-model", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = up.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The raw text has to be counted, because a parsed object holds one member per name and would
    // hide a repeat.
    EXPECT_EQ(count(seen[0].body, c.member), 1u) << seen[0].body;
    EXPECT_EQ(json::parse(seen[0].body).at("model"), "routed");
  }
}

TEST(ChatBody, APassThroughToAnotherModelNameKeepsTheClientsBytes) {
  // Spacing, member order and number forms stay as the client wrote them; only the routed name
  // changes. A provider that rewrites the body gets it written anew.
  const std::string body =
      R"({ "messages" : [{"role":"user","content":"hi \u00e9"}], "model" : "test-model", "temperature":1.50 })";
  {
    Gateway gw;
    fake::Server up(answer(K::openai_chat, "ok"));
    gw.configure({provider("p1", "P1", K::openai_chat, up)},
                 {route("test-model", {{"p1", "routed"}})});
    auto r = gw.post(K::openai_chat, "test-model", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = up.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(
        seen[0].body,
        R"({ "messages" : [{"role":"user","content":"hi \u00e9"}], "model" : "routed", "temperature":1.50 })");
  }
  {
    Gateway gw;
    fake::Server up(answer(K::openai_chat, "ok"));
    auto p = provider("p1", "P1", K::openai_chat, up);
    // The extra member is the only difference from the block above, and it is what forces the body
    // to be written anew.
    p.body_set = R"({"seed":7})";
    gw.configure({p}, {route("test-model", {{"p1", "routed"}})});
    auto r = gw.post(K::openai_chat, "test-model", body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto seen = up.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(
        seen[0].body,
        R"({"messages":[{"role":"user","content":"hi é"}],"model":"routed","temperature":1.5,"seed":7})");
  }
}

TEST(ChatBody, NumbersAValueCannotHoldAreRefusedInTheClientsDialect) {
  struct Case {
    std::string name;
    K dialect;
    std::string path;
    std::string body;
    // Cases that leave out this last initializer expect the general message; the zeros with huge
    // exponents give their own.
    std::string message = std::string(gateway::chat::kInexactNumber);
  };
  // The largest double is about 1.8e308, so 1e400 does not fit. The 30-digit integer is beyond 64
  // bits, and a double could hold it only approximately. Zeros are quoted back as the client
  // spelled them, sign and exponent included, with a long one cut short by an ellipsis.
  const Case cases[] = {
      {"chat beyond double range", K::openai_chat, "/v1/chat/completions",
       R"({"model":"test-model","temperature":1e400,"messages":[{"role":"user","content":"hi"}]})"},
      {"anthropic 30-digit integer", K::anthropic, "/v1/messages",
       R"({"model":"test-model","max_tokens":123456789012345678901234567890,"messages":[]})"},
      {"negative overflow", K::openai_chat, "/v1/chat/completions",
       R"({"model":"test-model","seed":-99999999999999999999999,"messages":[]})"},
      {"embeddings", K::openai_chat, "/v1/embeddings",
       R"({"model":"test-model","input":"x","dimensions":1e999})"},
      // The reader takes a zero with an exponent beyond the double range for not-a-number: the
      // answer names that number rather than a range its value is far from.
      {"zero with a huge exponent", K::openai_chat, "/v1/chat/completions",
       R"({"model":"test-model","temperature":0e400,"messages":[]})",
       "请求里有指数超出范围的数字 0e400,读不出准确的值,已拒绝"},
      {"negative zero with a huge exponent", K::anthropic, "/v1/messages",
       R"({"model":"test-model","top_p":-0.0E+66316,"messages":[]})",
       "请求里有指数超出范围的数字 -0.0E+66316,读不出准确的值,已拒绝"},
      {"long zero", K::openai_chat, "/v1/chat/completions",
       R"({"model":"test-model","temperature":0.00000000000000000000000000000000000000000e999,"messages":[]})",
       "请求里有指数超出范围的数字 0.00000000000000000000000000000000000000…,读不出准确的值,已拒绝"},
      {"embeddings zero", K::openai_chat, "/v1/embeddings",
       R"({"model":"test-model","input":"x","dimensions":0e309})",
       "请求里有指数超出范围的数字 0e309,读不出准确的值,已拒绝"},
  };
  Gateway gw;
  fake::Server up(answer(K::openai_chat, "never"));
  // The only provider speaks the OpenAI chat dialect although some cases arrive as Anthropic
  // requests, so the form of the error has to follow the client and not the provider.
  gw.configure({provider("p1", "P1", K::openai_chat, up)}, {route("test-model", {{"p1", "m"}})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The path is given directly because chat and embeddings cases share the dialect openai_chat,
    // which therefore cannot tell them apart.
    testing_http::Client client(gw.port());
    auto r = client.post(c.path, c.body, {{"authorization", "Bearer " + kLocalKey}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(error_message(r.body), c.message);
    // An Anthropic error body has a "type" member at its top level; an OpenAI one keeps everything
    // under "error".
    EXPECT_EQ(json::parse(r.body).as_object().contains("type"), c.dialect == K::anthropic);
  }
  // This has to come before the accepted request below, which does reach the provider.
  EXPECT_TRUE(up.requests().empty());
  // Large but exact numbers pass unchanged, and so does a zero whose exponent a double holds.
  auto ok = gw.post(
      K::openai_chat, "test-model",
      R"({"model":"test-model","seed":18446744073709551615,"temperature":1e300,"top_p":0e308,)"
      R"("messages":[{"role":"user","content":"hi"}]})");
  // These sit at the edge of what is accepted: 18446744073709551615 is the largest unsigned 64-bit
  // integer, and 0e308 passes where 0e309 was refused above.
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(ChatBody, ALoneSurrogateReadsAsTheReplacementCharacter) {
  Gateway gw;
  fake::Server same(answer(K::openai_chat, "ok"));
  fake::Server other(answer(K::anthropic, "ok"));
  // One route stays in the client's dialect and the other translates to Anthropic, so both ways of
  // producing the upstream body are covered.
  gw.configure(
      {provider("p1", "P1", K::openai_chat, same), provider("p2", "P2", K::anthropic, other)},
      {route("same", {{"p1", "m"}}), route("cross", {{"p2", "m"}})});
  for (const std::string model : {"same", "cross"}) {
    SCOPED_TRACE(model);
    const std::string body =
        R"({"model":")" + model +
        R"(","messages":[{"role":"user","content":"a\ud800b \udc00 \ud83d\ude00"}]})";
    auto r = gw.post(K::openai_chat, model, body);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // EF BF BD is U+FFFD in UTF-8, and F0 9F 98 80 is the character U+1F600 that the pair stands
  // for. The literal is split before "b" because b is a hex digit and would otherwise be read as
  // part of the escape \xBD.
  const std::string want =
      "a\xEF\xBF\xBD"
      "b \xEF\xBF\xBD \xF0\x9F\x98\x80";
  ASSERT_EQ(same.requests().size(), 1u);
  EXPECT_EQ(json::parse(same.requests()[0].body).at_pointer("/messages/0/content").as_string(),
            want);
  ASSERT_EQ(other.requests().size(), 1u);
  auto sent = json::parse(other.requests()[0].body);
  // Searching the serialized text finds the content whether the translated message holds it as a
  // plain string or inside a list of blocks.
  EXPECT_NE(json::serialize(sent).find(want), std::string::npos) << json::serialize(sent);
}

}  // namespace
