// The conversation's session key, routing hints, sticky sessions over HTTP, and images fetched
// for providers that take them only inline.

#include "chat_support.hpp"

#include "gateway/chat/candidates.hpp"
#include "gateway/chat/request_images.hpp"

#include <fmt/format.h>

namespace {

using namespace chattest;
using K = model::Kind;

// Covers how a conversation is tied to one provider and how linked images become inline data. The
// lower-level tests call the functions directly, on a context assembled here from a body, headers
// and a caller id, while the others send requests through a gateway with fake servers. The session
// key joins route name, caller id and a conversation part; the hints use it to look up the
// remembered provider. Image handling first collects the URLs, then fills the parts from the
// download results.
gateway::chat::ChatCtx ctx_of(std::shared_ptr<gateway::Shared> shared, const std::string& body,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string caller_id = {}) {
  gateway::chat::ChatCtx ctx;
  ctx.shared = std::move(shared);
  for (auto& [k, v] : headers) ctx.headers.add(k, v);
  ctx.body = std::make_shared<const json::value>(json::parse(body));
  ctx.caller.id = std::move(caller_id);
  return ctx;
}

// Returns what follows the last \x01 separator, so "gpt-4o\x01\x01h:abc" gives "h:abc". The empty
// stretch between the separators is the missing caller id.
std::string part_of(const std::string& key) { return key.substr(key.rfind('\x01') + 1); }

TEST(StickyKey, ConversationPart) {
  Gateway gw;
  gateway::route::Resolved route;
  route.name = "gpt-4o";
  const std::string body = R"({"user":"u1","messages":[{"role":"user","content":"hi"}]})";

  // The session header wins although the body names a user. The prefix tells the source apart: h
  // for a header, b for a body field, s for a digest, so equal values from different sources
  // cannot collide.
  auto key = gateway::chat::sticky_key(ctx_of(gw.shared, body, {{"x-session-id", "abc"}}), route);
  EXPECT_EQ(key, std::string("gpt-4o\x01\x01h:abc"));
  EXPECT_EQ(part_of(gateway::chat::sticky_key(ctx_of(gw.shared, body), route)), "b:u1");
  // A header value with a byte outside visible ASCII is skipped for the next header.
  EXPECT_EQ(part_of(gateway::chat::sticky_key(
                ctx_of(gw.shared, body, {{"x-session-id", "caf\xc3\xa9"}, {"x-thread-id", " t1 "}}),
                route)),
            "h:t1");
  // metadata.user_id is preferred to user, and its surrounding spaces are trimmed.
  EXPECT_EQ(part_of(gateway::chat::sticky_key(
                ctx_of(gw.shared, R"({"metadata":{"user_id":" m "},"user":"u"})"), route)),
            "b:m");
  // An array has neither a user nor messages, yet the key still gets a digest part instead of an
  // empty one.
  EXPECT_EQ(part_of(gateway::chat::sticky_key(ctx_of(gw.shared, "[1,2]"), route)),
            "s:e3b0c44298fc1c14");

  // The digest follows the opening of the conversation only.
  auto opening = [&](const std::string& first, const std::string& later) {
    // Doubled braces are fmt's escape for literal ones; only the two "{}" are filled, with the
    // first user message and the assistant's reply.
    return part_of(gateway::chat::sticky_key(
        ctx_of(gw.shared,
               fmt::format(R"({{"system":"S","messages":[{{"role":"user","content":"{}"}},)"
                           R"({{"role":"assistant","content":"{}"}}]}})",
                           first, later)),
        route));
  };
  // A changed reply keeps the key, so a conversation stays on its provider as it grows. A changed
  // first question makes a new key.
  EXPECT_EQ(opening("q", "a1"), opening("q", "a2"));
  EXPECT_NE(opening("q", "a1"), opening("q2", "a1"));
  EXPECT_EQ(opening("q", "a1").substr(0, 2), "s:");
  // The "s:" prefix plus 16 digest characters.
  EXPECT_EQ(opening("q", "a1").size(), 18u);

  // The caller's id is the middle part.
  auto a = gateway::chat::sticky_key(ctx_of(gw.shared, body, {}, "key-a"), route);
  auto b = gateway::chat::sticky_key(ctx_of(gw.shared, body, {}, "key-b"), route);
  // Two callers sending the same user value must not share a session.
  EXPECT_NE(a, b);
  // The literal is split on purpose: a hex escape takes in all hex digits that follow, so \x01
  // directly before b would be read as one longer escape.
  EXPECT_EQ(a, std::string("gpt-4o\x01key-a\x01"
                           "b:u1"));
}

TEST(StickyKey, HintsAskOnlyWhatTheStrategyNeeds) {
  Gateway gw;
  fake::Server up([](const fake::Seen&) { return json_reply(200, "{}"); });
  auto p1 = provider("p1", "P1", K::openai_chat, up);
  auto p2 = provider("p2", "P2", K::openai_chat, up);
  gateway::route::Resolved route;
  route.name = "m";
  route.targets = {{"a", std::make_shared<model::Provider>(p1), 1},
                   {"b", std::make_shared<model::Provider>(p2), 1}};
  auto ctx = ctx_of(gw.shared, R"({"user":"u"})");
  auto h = gateway::chat::hints_for(ctx, route);
  // With the default strategy and no sticky time, neither usage figures nor a remembered provider
  // are looked up.
  EXPECT_TRUE(h.used.empty());
  EXPECT_FALSE(h.sticky);
  route.strategy = model::Strategy::least_used;
  route.sticky_minutes = 5;
  // The entry is stored under the key that hints_for works out from the same context and route;
  // any difference between them would make the lookup miss.
  gw.shared->sticky().set(gateway::chat::sticky_key(ctx, route), "p2", 0, 5);
  h = gateway::chat::hints_for(ctx, route);
  // One usage figure for each of the two targets, which least_used needs for comparing them.
  EXPECT_EQ(h.used.size(), 2u);
  ASSERT_TRUE(h.sticky);
  EXPECT_EQ(h.sticky->first, "p2");
}

TEST(StickyKey, SessionStaysOnItsProvider) {
  Gateway gw;
  fake::Server a([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("a")));
  });
  fake::Server b([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::openai_chat, text_response("b")));
  });
  auto r = route("test-model", {{"pa", "m"}, {"pb", "m"}}, 10);
  // Round robin alone would alternate between the two providers, so identical answers can only
  // come from the session key.
  r.strategy = model::Strategy::round_robin;
  gw.configure({provider("pa", "A", K::openai_chat, a), provider("pb", "B", K::openai_chat, b)},
               {r});
  std::set<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    auto res = gw.post(K::openai_chat, "test-model",
                       client_body(K::openai_chat, hello_request(), "test-model"), false,
                       {{"x-session-id", "s1"}});
    answers.insert(read_whole(K::openai_chat, res.body).text);
  }
  // Which provider was picked first does not matter, only that all four replies name the same one.
  EXPECT_EQ(answers.size(), 1u);
}

TEST(RequestImages, CollectAndFill) {
  using P = ir::Part;
  std::vector<P> parts{
      P::Image{std::nullopt, std::nullopt, "https://x/a.png"},
      P::Image{std::nullopt, std::nullopt, "ftp://x/b.png"},
      P::Image{"image/png", "AAAA", "https://x/c.png"},
      P::ToolResult{"t1", {P::Image{std::nullopt, std::nullopt, "http://x/d.png"}}, {}, false},
      P::Text{"https://x/e.png"}};
  std::vector<std::string> urls;
  gateway::chat::collect_image_urls(parts, urls);
  // Only http and https links without data are collected, including those nested in a tool result.
  // The ftp link, the image that already has its bytes and the link in plain text are passed over.
  EXPECT_EQ(urls, (std::vector<std::string>{"https://x/a.png", "http://x/d.png"}));

  std::vector<std::string> notes;
  auto unchanged = parts;
  // No result for a URL means the part is left as it is, with no note.
  gateway::chat::fill_images(unchanged, {}, notes);
  EXPECT_EQ(unchanged, parts);

  gateway::chat::FetchedImages got;
  got.emplace("https://x/a.png", gateway::chat::FetchedImage{"image/png", "QUJD"});
  // A result holds either the image or a string with the reason for the failure.
  got.emplace("http://x/d.png", std::string("图片太大"));
  gateway::chat::fill_images(parts, got, notes);
  EXPECT_EQ(parts[0], P(P::Image{"image/png", "QUJD", "https://x/a.png"}));
  // The failed image turns into a text with the reason, so the model still learns that something
  // was there.
  EXPECT_EQ(parts[3].as<P::ToolResult>()->content[0],
            P(P::Text{"[这里有一张图片没能加载:图片太大]"}));
  EXPECT_EQ(notes, std::vector<std::string>{"图片下载失败(图片太大)"});
}

TEST(RequestImages, FetchedOnceAndInlinedForGemini) {
  Gateway gw;
  // Eight signature bytes and 40 of filler make 48 bytes, well above the limit of 10 set later in
  // this test.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'x');
  fake::Server images([&](const fake::Seen&) {
    fake::Reply r;
    r.headers.emplace_back("content-type", "image/png");
    r.body = png;
    return r;
  });
  fake::Server up([](const fake::Seen&) {
    return json_reply(200, whole_reply(K::gemini, text_response("seen")));
  });
  gw.configure({provider("p1", "P1", K::gemini, up)}, {route("test-model", {{"p1", "g"}})});
  const std::string url = images.url("/cat.png");
  // "{0}" is used twice, which puts the same link into two user messages.
  auto body = fmt::format(
      R"({{"model":"test-model","messages":[)"
      R"({{"role":"user","content":[{{"type":"text","text":"look"}},{{"type":"image_url","image_url":{{"url":"{0}"}}}}]}},)"
      R"({{"role":"assistant","content":"a cat"}},)"
      R"({{"role":"user","content":[{{"type":"text","text":"again"}},{{"type":"image_url","image_url":{{"url":"{0}"}}}}]}}]}})",
      url);
  auto r = gw.post(K::openai_chat, "test-model", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Two mentions of one link cost a single download, but the count below shows that both places
  // get the data.
  EXPECT_EQ(images.requests().size(), 1u);
  const auto sent = up.requests().at(0).body;
  std::size_t inlined = 0;
  for (auto at = sent.find("inlineData"); at != std::string::npos;
       at = sent.find("inlineData", at + 1))
    ++inlined;
  EXPECT_EQ(inlined, 2u) << sent;
  // The link itself must be gone, as this provider takes images only inline.
  EXPECT_EQ(sent.find(url), std::string::npos);

  // Too large for the limit: a text in the conversation and a note in the record.
  auto t = gateway::chat::tuning();
  // The same 48-byte picture now exceeds the limit, so the earlier successful download must not be
  // used again.
  t.images.max_bytes = 10;
  gateway::chat::set_tuning(t);
  auto small = gw.post(K::openai_chat, "test-model", body);
  // A picture that cannot be loaded does not fail the request.
  ASSERT_EQ(small.status, 200);
  const auto sent2 = up.requests().at(1).body;
  EXPECT_NE(sent2.find("[这里有一张图片没能加载:图片太大]"), std::string::npos) << sent2;
  auto rec = gw.sink->wait(1);
  EXPECT_NE(rec.note.find("图片下载失败(图片太大)"), std::string::npos) << rec.note;
}

}  // namespace
