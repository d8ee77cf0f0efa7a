/*
 * Checks how placeholders in a reply are turned back into the secrets of the request they stand
 * for, in whole JSON documents and in streams of events. A Masker masks a request body and gives a
 * lease, and restore_json and StreamRestorer bring back only what that lease covers. The stream
 * tests push events one by one: an event whose text may end in a cut placeholder is held, later
 * events queue behind it in order, and the text that completes it moves into the held event. The
 * later event still goes out, with its text emptied. Where a string is itself JSON text, the
 * secret is escaped as it goes in.
 */
#include "mask/restore.hpp"
#include "test_support.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include <array>
#include <functional>
#include <map>

namespace mask::restore {
namespace {

using model::MaskMode;

// A masker that masked one request holding a local key and a password with JSON-special characters.
struct Fixture {
  // Kept beside the lease so that a test can mask a second request with the same masker and
  // compare the two leases.
  std::shared_ptr<Masker> masker;
  std::shared_ptr<const Lease> lease;
  std::string key = testing::local_key(42);
  // The quote and the backslash make a missing or doubled escape visible: written into JSON text
  // this must become a\"b\\c, while in plain text it stays as it is.
  std::string pw = R"(a"b\c)";
  std::string key_ph;
  std::string pw_ph;

  // The request is masked before the placeholders are asked for. The tests rely on placeholder
  // giving the same string that the lease can restore, so the names passed here must match the
  // kinds under which the two secrets were masked.
  Fixture() {
    auto c = testing::cfg(MaskMode::mask, MaskMode::off, MaskMode::mask);
    // The group leaves "pw=" out of the secret, and \S+ runs on to the next space. The password
    // therefore must hold no space and stand last or before one in the body.
    c.rules = {{"secret", R"(pw=(\S+))"}};
    masker = Masker::create(c);
    boost::json::value body = {{"input", "key " + key + " and pw=" + pw}};
    lease = masker->mask_request(body).lease;
    key_ph = masker->placeholder("API_KEY", key);
    pw_ph = masker->placeholder("SECRET", pw);
  }
};

// The choice index is fixed at 0; choice_chunk below is the form for streams of several choices.
// The content passes through the JSON writer, so callers give it unescaped.
std::string chat_chunk(std::string_view content) {
  boost::json::value v = {
      {"id", "chatcmpl-1"},
      {"choices", boost::json::array{{{"index", 0}, {"delta", {{"content", content}}}}}}};
  return common::json::write(v);
}

// Throws when the path is missing or holds no string, so it suits only chunks that carry content.
// Events such as [DONE] or a finish chunk are compared by their data instead.
std::string content_of(const sse::SseOut& ev) {
  auto v = boost::json::parse(ev.data);
  return std::string(v.at("choices").at(0).at("delta").at("content").as_string());
}

// Without a second argument the event has no name at all, which is how the chat chunks are mostly
// sent here.
sse::SseOut frame(std::string data, std::optional<std::string> event = std::nullopt) {
  return sse::SseOut{std::move(event), std::move(data)};
}

// The tail is the end of a text that could still grow into a placeholder; ready is what may be
// sent at once. A closed placeholder is ready, one that lacks its last brace is not.
TEST(SplitTail, Table) {
  // Thirty-eight letters, so that with the two braces the tail is 40 characters long and still
  // held. With one letter more it is 41, and the whole text is ready.
  const std::string forty_a(38, 'A');
  // With a run of braces the tail begins at the last place that can open a placeholder:
  // "ab{{{{API" gives "ab{{" and "{{API", and "{{{" keeps back just its last brace. Lower case
  // after the braces cannot begin a name, so "x {{abc" is ready in full.
  struct Case {
    std::string text, ready, tail;
  } cases[] = {
      {"hello", "hello", ""},
      {"", "", ""},
      {"abc {{API_KE", "abc ", "{{API_KE"},
      {"abc {{", "abc ", "{{"},
      {"abc {", "abc ", "{"},
      {"x{{API_KEY_abcd2345}", "x", "{{API_KEY_abcd2345}"},
      {"x{{API_KEY_abcd2345}}", "x{{API_KEY_abcd2345}}", ""},
      {"x {{abc", "x {{abc", ""},
      {"{{{", "{{", "{"},
      {"ab{{{{API", "ab{{", "{{API"},
      {"z{{" + forty_a, "z", "{{" + forty_a},
      {"z{{" + forty_a + "A", "z{{" + forty_a + "A", ""},
  };
  for (const auto& c : cases) {
    // In each row ready and tail joined give the input again, so a caller that sends one and keeps
    // the other loses no character.
    auto [ready, tail] = split_tail(c.text);
    EXPECT_EQ(ready, c.ready) << c.text;
    EXPECT_EQ(tail, c.tail) << c.text;
  }
}

// The second value of a visit says whether the string is itself JSON text, so that a secret put
// there needs escaping. "arguments" and "partial_json" have it by their name; "delta" has it
// because of the event's type, even when nested.
TEST(WalkStrings, PathsAndEscapeFlags) {
  auto doc = boost::json::parse(
      R"({"type":"x.function_call_arguments.delta","delta":"d","a/b":["s",{"~k":"t"}],)"
      R"("arguments":"g","partial_json":"p","n":1,"nested":{"delta":"q"}})");
  // Compared as a list, so the order of the walk counts too: it follows the document. The number
  // under "n" is not visited.
  std::vector<std::pair<std::string, bool>> seen;
  walk_strings(doc, is_argument_event(doc),
               [&](std::string_view path, bool esc, boost::json::string&) {
                 seen.emplace_back(std::string(path), esc);
               });
  // Paths are JSON pointers, in which "/" in a key is written ~1 and "~" is written ~0: the key
  // "a/b" gives /a~1b. The restorer needs such paths to find the same string again in a later
  // event.
  const std::vector<std::pair<std::string, bool>> want = {
      {"/type", false},     {"/delta", true},        {"/a~1b/0", false},     {"/a~1b/1/~0k", false},
      {"/arguments", true}, {"/partial_json", true}, {"/nested/delta", true}};
  EXPECT_EQ(seen, want);

  // The same "delta" member in a text event is plain text, so the type has to be looked at. A
  // document that is an array has no type and counts as no argument event, even with the words
  // inside it.
  auto plain = boost::json::parse(R"({"type":"response.output_text.delta","delta":"d"})");
  EXPECT_FALSE(is_argument_event(plain));
  EXPECT_FALSE(is_argument_event(boost::json::parse(R"(["function_call_arguments"])")));
}

TEST(RestoreJson, WholeReplyDocument) {
  Fixture f;
  auto doc = boost::json::parse(common::json::write(boost::json::value{
      {"choices",
       boost::json::array{
           {{"message",
             {{"content", "here: " + f.pw_ph},
              {"tool_calls",
               boost::json::array{
                   {{"function", {{"arguments", "{\"p\":\"" + f.pw_ph + "\"}"}}}}}}}}}}},
      {"usage", {{"total_tokens", 3}}}}));
  // The result tells whether anything was replaced, and the document is changed in place.
  EXPECT_TRUE(restore_json(doc, *f.lease));
  auto& msg = doc.at("choices").at(0).at("message");
  EXPECT_EQ(msg.at("content").as_string(), "here: " + f.pw);
  const std::string args(msg.at("tool_calls").at(0).at("function").at("arguments").as_string());
  // Parsing the arguments a second time proves the escaping: put in raw, the password's quote
  // would end the string early and the parse would throw.
  EXPECT_EQ(boost::json::parse(args).at("p").as_string(), f.pw);

  // The placeholder is well formed but the lease does not know it, so nothing changes and the
  // result is false.
  auto untouched = boost::json::parse(R"({"content":"{{SECRET_abcdefgh}} nothing"})");
  EXPECT_FALSE(restore_json(untouched, *f.lease));
}

TEST(RestoreJson, ValuesThatAreJsonTextGetEscapedSecrets) {
  // A whole reply is restored by the same rule as the walk's escape flag: tool-argument members,
  // and "delta" only in an argument event.
  Fixture f;
  // The password after one round of JSON escaping: the quote and the backslash each gain a
  // backslash.
  const std::string escaped = R"(a\"b\\c)";
  struct Case {
    std::string doc;   // with @ for the placeholder
    std::string path;  // of the string looked at
    std::string want;  // that string after restoring
  } cases[] = {
      {R"({"arguments":"{\"p\":\"@\"}"})", "/arguments", "{\"p\":\"" + escaped + "\"}"},
      {R"({"delta":{"partial_json":"x @"}})", "/delta/partial_json", "x " + escaped},
      {R"({"type":"response.function_call_arguments.delta","delta":"@"})", "/delta", escaped},
      {R"({"type":"response.output_text.delta","delta":"@"})", "/delta", f.pw},
      {R"({"content":[{"text":"@ and @"}]})", "/content/0/text", f.pw + " and " + f.pw},
  };
  for (const auto& c : cases) {
    std::string text = c.doc;
    // Ends only because the placeholder holds no "@" itself; otherwise each replacement would
    // bring a new one. It can go into the document text as it is, since it has no character that
    // JSON escapes.
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, f.pw_ph);
    auto doc = boost::json::parse(text);
    EXPECT_TRUE(restore_json(doc, *f.lease)) << c.doc;
    EXPECT_EQ(doc.at_pointer(c.path).as_string(), c.want) << c.doc;
  }
}

// The check works on the raw text before any parsing, so it must never say no when a placeholder
// could be there. A wrong yes costs only a needless look, while a wrong no would leave a
// placeholder in the reply.
TEST(RestoreJson, RepliesThatCannotHoldAPlaceholderAreKnownUnread) {
  struct Case {
    std::string text;
    bool may;
  } cases[] = {
      {R"({"a":{"b":[{"c":"text { and }"}]}})", false},
      {R"({"a":"\u4e2d\u6587 \\ \" done"})", false},
      {R"({"a":"x {{API_KEY_abcdefgh}}"})", true},
      {R"({"a":"x {\u007bAPI"})", true},
      {R"({"a":"x \u007B{API"})", true},
      {R"({"a":"x \\u007b"})",
       true},  // a written backslash before "u007b": said to may, harmlessly
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_hold_placeholder(c.text), c.may) << c.text;
  Fixture f;
  auto doc = boost::json::parse(R"({"a":"x \u007b\u007b)" + f.key_ph.substr(2) + R"("})");
  EXPECT_TRUE(restore_json(doc, *f.lease));
}

// The basic case of a cut: the first push returns nothing, and the second returns both events. The
// joined text goes out in the first, so the client reads the secret whole.
TEST(StreamRestorer, PlaceholderSplitAcrossEvents) {
  Fixture f;
  StreamRestorer r(f.lease);
  const std::string head = f.key_ph.substr(0, 9);  // "{{API_KE"
  const std::string rest = f.key_ph.substr(9);
  ASSERT_EQ(head, "{{API_KEY");
  EXPECT_TRUE(r.push(frame(chat_chunk("… token " + head))).empty());
  EXPECT_TRUE(r.holding());
  auto out = r.push(frame(chat_chunk(rest + " done")));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(content_of(out[0]), "… token " + f.key + " done");
  // The second event gave its text to the first but is still sent, so the client gets as many
  // events as the server sent.
  EXPECT_EQ(content_of(out[1]), "");
  EXPECT_FALSE(r.holding());
  EXPECT_TRUE(r.flush().empty());
}

TEST(StreamRestorer, OneClosingBraceIsHeld) {
  Fixture f;
  StreamRestorer r(f.lease);
  // All but the last brace. Were this sent as finished text, the placeholder would reach the
  // client in two pieces and could no longer be restored.
  const std::string almost = f.key_ph.substr(0, f.key_ph.size() - 1);
  EXPECT_TRUE(r.push(frame(chat_chunk("see " + almost))).empty());
  auto out = r.push(frame(chat_chunk("}")));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(content_of(out[0]), "see " + f.key);
  EXPECT_EQ(content_of(out[1]), "");
}

TEST(StreamRestorer, BraceAtEndJoinsAndSplitsAgain) {
  Fixture f;
  StreamRestorer r(f.lease);
  // A single brace is already held, because the next event may begin with the second one.
  EXPECT_TRUE(r.push(frame(chat_chunk("a {"))).empty());
  // The joined text still ends in a partial placeholder: the second event is held in turn.
  auto out = r.push(frame(chat_chunk(f.key_ph.substr(1, 8))));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(content_of(out[0]), "a ");
  EXPECT_TRUE(r.holding());
  // Three events went in and three have come out: "a ", then the key with "!", then an empty one.
  // The second event was both the giver of text to the first and the holder of a new tail.
  out = r.push(frame(chat_chunk(f.key_ph.substr(9) + "!")));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(content_of(out[0]), f.key + "!");
  EXPECT_EQ(content_of(out[1]), "");
}

TEST(StreamRestorer, FarBracesAndLowerCaseAreNotHeld) {
  Fixture f;
  StreamRestorer r(f.lease);
  // The open braces lie 52 characters from the end, more than the 40 that the SplitTail table
  // still holds, so the event goes out at once instead of delaying the stream.
  const std::string far = "{{API_KEY_ab" + std::string(40, ' ');
  auto out = r.push(frame(chat_chunk(far)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(r.holding());
  out = r.push(frame(chat_chunk("x {{api")));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(r.holding());
}

TEST(StreamRestorer, UnchangedEventsPassByteForByte) {
  Fixture f;
  StreamRestorer r(f.lease);
  // The odd spaces and the numbers 1.50 and 1e2 would not survive parsing and writing again. The
  // placeholder makes the restorer look inside, yet it is unknown to the lease, so the data must
  // go out as it came.
  const std::string data = R"({"a": 1.50,  "b" : ["x", {"c": 1e2}], "d": "{{SECRET_abcdefgh}}"})";
  auto out = r.push(frame(data, "message"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, data);
  EXPECT_EQ(out[0].event, "message");
}

TEST(StreamRestorer, BracesHoweverWrittenAreFound) {
  // An event is looked into only when a brace may stand in one of its texts: as written, as an
  // escape of either case, after an escaped quote, beside other escapes.
  Fixture f;
  const std::string ph = f.key_ph.substr(2);  // after the two braces
  const std::string head = f.key_ph.substr(2, 6);
  // The flag held is read before the flush, so it tells whether the push kept the event back. In
  // the last row the two backslashes are one escaped backslash, and the brace after them is a real
  // one at the end of the text.
  struct Case {
    std::string content;  // JSON string content, as sent
    bool held;
    std::string want;  // the content that reaches the client, after the stream's end
  } cases[] = {
      {"plain \\u4e2d text, no brace", false, "plain \xe4\xb8\xad text, no brace"},
      {"a \\u007b\\u007b" + ph, false, "a " + f.key},
      {"a \\u007B\\u007B" + ph, false, "a " + f.key},
      {"a \\u007b\\u007b" + head, true, "a {{" + head},
      {"\\u4e2d {{" + ph + " \\\"{{" + head, true, "\xe4\xb8\xad " + f.key + " \"{{" + head},
      {"ends in \\\\{", true, "ends in \\{"},
  };
  for (const auto& c : cases) {
    StreamRestorer r(f.lease);
    const std::string data = R"({"choices":[{"delta":{"content":")" + c.content + R"("}}]})";
    auto out = r.push(frame(data));
    EXPECT_EQ(r.holding(), c.held) << c.content;
    // An event comes out either from the push or from the flush, never from both, so the two
    // together must give one.
    for (auto& o : r.flush()) out.push_back(std::move(o));
    ASSERT_EQ(out.size(), 1u) << c.content;
    EXPECT_EQ(content_of(out[0]), c.want) << c.content;
  }
  StreamRestorer r(f.lease);
  // A lone brace inside the id and escaped quotes in the content must not cause the event to be
  // rewritten.
  const std::string plain = R"({"id":"x{y","choices":[{"delta":{"content":"no \"brace\" here"}}]})";
  auto out = r.push(frame(plain, "message"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data, plain);
}

// Several placeholders in one string are replaced in one pass, and with nothing cut at the end the
// event is not held. The password stays unescaped because content is plain text.
TEST(StreamRestorer, CompletePlaceholdersRestoredInPlace) {
  Fixture f;
  StreamRestorer r(f.lease);
  auto out = r.push(frame(chat_chunk("k=" + f.key_ph + " p=" + f.pw_ph)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(content_of(out[0]), "k=" + f.key + " p=" + f.pw);
}

TEST(StreamRestorer, ToolArgumentsAreEscaped) {
  Fixture f;
  StreamRestorer r(f.lease);
  // OpenAI chat tool call.
  boost::json::value chat = {
      {"choices",
       boost::json::array{
           {{"delta",
             {{"tool_calls",
               boost::json::array{
                   {{"function", {{"arguments", "{\"p\":\"" + f.pw_ph + "\"}"}}}}}}}}}}}};
  auto out = r.push(frame(common::json::write(chat)));
  ASSERT_EQ(out.size(), 1u);
  auto v = boost::json::parse(out[0].data);
  const std::string args(v.at("choices")
                             .at(0)
                             .at("delta")
                             .at("tool_calls")
                             .at(0)
                             .at("function")
                             .at("arguments")
                             .as_string());
  // One parse has taken off the escaping of the event itself; what is left is the arguments
  // string, in which the password must still carry its own. The next check takes off that second
  // layer and gets the plain password.
  EXPECT_EQ(args, R"({"p":"a\"b\\c"})");
  EXPECT_EQ(boost::json::parse(args).at("p").as_string(), f.pw);

  // Anthropic input_json_delta.
  boost::json::value anth = {
      {"type", "content_block_delta"},
      {"index", 1},
      {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"" + f.pw_ph}}}};
  // This fragment opens a string and does not close it, so it cannot be parsed alone. The escaped
  // text is compared directly.
  out = r.push(frame(common::json::write(anth), "content_block_delta"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(boost::json::parse(out[0].data).at("delta").at("partial_json").as_string(),
            R"("a\"b\\c)");

  // OpenAI responses: the delta of an arguments event is escaped, of a text event it is not.
  boost::json::value args_ev = {{"type", "response.function_call_arguments.delta"},
                                {"delta", f.pw_ph}};
  out = r.push(frame(common::json::write(args_ev), "response.function_call_arguments.delta"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(boost::json::parse(out[0].data).at("delta").as_string(), R"(a\"b\\c)");
  // Same member and same placeholder as before; only the type differs, and with it the escaping.
  boost::json::value text_ev = {{"type", "response.output_text.delta"}, {"delta", f.pw_ph}};
  out = r.push(frame(common::json::write(text_ev), "response.output_text.delta"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(boost::json::parse(out[0].data).at("delta").as_string(), f.pw);
}

TEST(StreamRestorer, SplitToolArgumentsStayEscaped) {
  Fixture f;
  StreamRestorer r(f.lease);
  // Both events are named "x", so the need for escaping can come only from the type inside the
  // data.
  auto ev = [](std::string_view d) {
    return common::json::write(
        boost::json::value{{"type", "response.function_call_arguments.delta"}, {"delta", d}});
  };
  // The cut falls after "{{SEC". The start of the arguments is held with it, and the escaped
  // password appears once both pieces are joined in the first event.
  EXPECT_TRUE(r.push(frame(ev("{\"p\":\"" + f.pw_ph.substr(0, 5)), "x")).empty());
  auto out = r.push(frame(ev(f.pw_ph.substr(5) + "\"}"), "x"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(boost::json::parse(out[0].data).at("delta").as_string(), R"({"p":"a\"b\\c"})");
  EXPECT_EQ(boost::json::parse(out[1].data).at("delta").as_string(), "");
}

TEST(StreamRestorer, HeldEventReleasedByOtherNamesNonJsonAndEnd) {
  Fixture f;
  const std::string head = f.key_ph.substr(0, 6);
  {
    StreamRestorer r(f.lease);
    EXPECT_TRUE(r.push(frame(chat_chunk("a " + head), "one")).empty());
    // The names differ, so "b" is not taken as the continuation. The held text goes out as
    // written, ahead of the new event and under its own name.
    auto out = r.push(frame(chat_chunk("b"), "two"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].event, "one");
    EXPECT_EQ(content_of(out[0]), "a " + head);
    EXPECT_EQ(out[1].event, "two");
    EXPECT_EQ(content_of(out[1]), "b");
  }
  {
    StreamRestorer r(f.lease);
    EXPECT_TRUE(r.push(frame(chat_chunk(f.key_ph + " " + head))).empty());
    // [DONE] is not JSON and has no text to join, so it releases what is held and follows it. The
    // complete placeholder in the held event is restored all the same; just the cut one stays as
    // written.
    auto out = r.push(frame("[DONE]"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(content_of(out[0]), f.key + " " + head);
    EXPECT_EQ(out[1].data, "[DONE]");
  }
  {
    StreamRestorer r(f.lease);
    EXPECT_TRUE(r.push(frame(chat_chunk(f.key_ph + " {{"))).empty());
    auto out = r.flush();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(content_of(out[0]), f.key + " {{");
    // The flush empties the restorer, so a second one sends nothing twice.
    EXPECT_TRUE(r.flush().empty());
  }
  {
    // The next event has no string at the held path: no merge.
    StreamRestorer r(f.lease);
    EXPECT_TRUE(r.push(frame(chat_chunk("a {{"))).empty());
    auto out = r.push(frame(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})"));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(content_of(out[0]), "a {{");
    EXPECT_EQ(out[1].data, R"({"choices":[{"delta":{},"finish_reason":"stop"}]})");
  }
}

TEST(StreamRestorer, OnlyFirstPartialStringIsHeld) {
  Fixture f;
  StreamRestorer r(f.lease);
  // Two strings of one event each end in a cut placeholder. The flush must give both ends back as
  // they were, and must still restore the complete placeholder that stands before the second.
  boost::json::value v = {{"a", "x {{API"}, {"b", f.key_ph + " {{SEC"}};
  EXPECT_TRUE(r.push(frame(common::json::write(v))).empty());
  auto out = r.flush();
  ASSERT_EQ(out.size(), 1u);
  auto back = boost::json::parse(out[0].data);
  EXPECT_EQ(back.at("a").as_string(), "x {{API");
  EXPECT_EQ(back.at("b").as_string(), f.key + " {{SEC");
}

// An OpenAI chat chunk of one choice, and a Gemini chunk of several candidates.
std::string choice_chunk(int index, std::string_view content) {
  return common::json::write(boost::json::value{
      {"id", "chatcmpl-1"},
      {"choices", boost::json::array{{{"index", index}, {"delta", {{"content", content}}}}}}});
}

std::string candidates_chunk(const std::vector<std::pair<int, std::string>>& texts) {
  boost::json::array candidates;
  for (const auto& [index, text] : texts)
    candidates.push_back(boost::json::value{
        {"content", {{"parts", boost::json::array{{{"text", text}}}}, {"role", "model"}}},
        {"index", index}});
  return common::json::write(boost::json::value{{"candidates", std::move(candidates)}});
}

// Each choice's text as the client puts it together from the events it got.
std::map<std::int64_t, std::string> texts_by_choice(const std::vector<sse::SseOut>& events) {
  std::map<std::int64_t, std::string> texts;
  for (const auto& ev : events) {
    auto v = boost::json::parse(ev.data);
    if (auto* choices = v.as_object().if_contains("choices"))
      for (const auto& c : choices->as_array())
        if (auto* content = c.as_object().at("delta").as_object().if_contains("content"))
          texts[c.at("index").to_number<std::int64_t>()] += content->as_string();
    if (auto* candidates = v.as_object().if_contains("candidates"))
      for (const auto& c : candidates->as_array())
        for (const auto& part : c.at("content").at("parts").as_array())
          texts[c.at("index").to_number<std::int64_t>()] += part.at("text").as_string();
  }
  return texts;
}

// Pieces must be joined by choice and not by arrival. In the second case choice 1 is completed
// while choice 0 is still open; in the third, one event holds a cut piece of each of two
// candidates.
TEST(StreamRestorer, EachChoiceCompletesItsOwnPlaceholder) {
  Fixture f;
  const std::string key_head = f.key_ph.substr(0, 8), key_rest = f.key_ph.substr(8);
  const std::string pw_head = f.pw_ph.substr(0, 5), pw_rest = f.pw_ph.substr(5);
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::map<std::int64_t, std::string> want;
  } cases[] = {
      {"a chunk of the other choice between the two pieces",
       {choice_chunk(0, "first " + key_head), choice_chunk(1, "SECOND"),
        choice_chunk(0, key_rest + " done")},
       {{0, "first " + f.key + " done"}, {1, "SECOND"}}},
      {"both choices cut at once, in their own chunks",
       {choice_chunk(0, "a " + key_head), choice_chunk(1, "b " + pw_head),
        choice_chunk(1, pw_rest + "!"), choice_chunk(0, key_rest + "?")},
       {{0, "a " + f.key + "?"}, {1, "b " + f.pw + "!"}}},
      {"several candidates in one chunk",
       {candidates_chunk({{0, "a " + key_head}, {1, "b " + pw_head}}),
        candidates_chunk({{0, key_rest + "."}, {1, pw_rest + ";"}})},
       {{0, "a " + f.key + "."}, {1, "b " + f.pw + ";"}}},
      {"candidates sent one at a time",
       {candidates_chunk({{0, "a " + key_head}}), candidates_chunk({{1, "b " + key_head}}),
        candidates_chunk({{1, key_rest}}), candidates_chunk({{0, key_rest}})},
       {{0, "a " + f.key}, {1, "b " + f.key}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamRestorer r(f.lease);
    std::vector<sse::SseOut> out;
    for (const auto& e : c.events)
      for (auto& o : r.push(frame(e))) out.push_back(std::move(o));
    // No flush was called, so each text here was completed by its own later piece. The equal count
    // shows that no event was swallowed in joining.
    EXPECT_FALSE(r.holding());
    EXPECT_EQ(out.size(), c.events.size());
    EXPECT_EQ(texts_by_choice(out), c.want);
  }
}

TEST(StreamRestorer, EventsKeepTheirOrderAcrossChoices) {
  Fixture f;
  StreamRestorer r(f.lease);
  EXPECT_TRUE(r.push(frame(choice_chunk(0, "x " + f.key_ph.substr(0, 6)))).empty());
  // The other choice's chunk waits behind the held one rather than overtaking it.
  EXPECT_TRUE(r.push(frame(choice_chunk(1, "y"))).empty());
  // This event completes the key, which frees the whole queue: the held chunk with the key, the
  // waiting "y", and the completing chunk with its text emptied.
  auto out = r.push(frame(choice_chunk(0, f.key_ph.substr(6))));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(content_of(out[0]), "x " + f.key);
  EXPECT_EQ(content_of(out[1]), "y");
  EXPECT_EQ(content_of(out[2]), "");
}

TEST(StreamRestorer, HeldPiecesOfEveryChoiceComeOutAtTheEnd) {
  Fixture f;
  const std::string head = f.key_ph.substr(0, 7);
  for (bool done_marker : {true, false}) {
    SCOPED_TRACE(done_marker ? "[DONE]" : "flush");
    StreamRestorer r(f.lease);
    std::vector<sse::SseOut> out;
    // None of the three pushes returns anything, though choice 2 has only plain text: they all
    // wait behind the cut piece of choice 0.
    for (const auto& e :
         {choice_chunk(0, "a " + head), choice_chunk(1, f.key_ph + " b {{"), choice_chunk(2, "c")})
      EXPECT_TRUE(r.push(frame(e)).empty());
    out = done_marker ? r.push(frame("[DONE]")) : r.flush();
    if (done_marker) {
      ASSERT_EQ(out.size(), 4u);
      EXPECT_EQ(out.back().data, "[DONE]");
      // The marker is taken off because texts_by_choice parses each event as JSON and would throw
      // on it.
      out.pop_back();
    }
    EXPECT_FALSE(r.holding());
    std::map<std::int64_t, std::string> want{{0, "a " + head}, {1, f.key + " b {{"}, {2, "c"}};
    EXPECT_EQ(texts_by_choice(out), want);
  }
}

TEST(StreamRestorer, AChoiceThatEndsLetsItsHeldPieceGo) {
  Fixture f;
  StreamRestorer r(f.lease);
  const std::string held = "a {{" + f.key_ph.substr(2, 5);
  EXPECT_TRUE(r.push(frame(choice_chunk(0, held))).empty());
  EXPECT_TRUE(r.push(frame(choice_chunk(1, "b"))).empty());
  // The delta is empty, as in chunks that leave a held piece waiting, but finish_reason says that
  // no more text of choice 0 will come. Its piece is given up as written, and the finish chunk
  // keeps its bytes.
  const std::string finish = R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
  auto out = r.push(frame(finish));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(content_of(out[0]), held);
  EXPECT_EQ(content_of(out[1]), "b");
  EXPECT_EQ(out[2].data, finish);
  // A choice that stops short without its ending keeps the others waiting only for a while.
  EXPECT_TRUE(r.push(frame(choice_chunk(0, held))).empty());
  std::size_t sent = 0;
  for (int i = 0; i < 1000; ++i) sent += r.push(frame(choice_chunk(1, "more"))).size();
  // Of the 1001 events pushed since the finish, at most 101 may still be waiting, so the queue
  // behind a stalled choice cannot grow with the stream. After the flush the count must be exactly
  // 1001: giving up the wait loses nothing.
  EXPECT_GE(sent, 900u);
  sent += r.flush().size();
  EXPECT_EQ(sent, 1001u);
}

TEST(StreamRestorer, AnotherRequestsPlaceholderIsNotRestored) {
  Fixture f;
  boost::json::value other_body = {{"input", "mine " + testing::local_key(77)}};
  // The same masker makes both leases, so the placeholder is known to it. What decides is the
  // lease: the first request's restorer leaves the text alone and the second's gives the key back.
  auto other = f.masker->mask_request(other_body);
  const std::string other_ph = f.masker->placeholder("API_KEY", testing::local_key(77));
  StreamRestorer r(f.lease);
  auto out = r.push(frame(chat_chunk("echo " + other_ph)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(content_of(out[0]), "echo " + other_ph);
  StreamRestorer mine(other.lease);
  out = mine.push(frame(chat_chunk("echo " + other_ph)));
  EXPECT_EQ(content_of(out[0]), "echo " + testing::local_key(77));
}

// Two secrets whose first placeholders are one: a stream that echoes both, each cut between two
// events, gives each back as itself; another request still under way restores only its own.
TEST(StreamRestorer, SecretsWhoseFirstPlaceholdersMeetComeBackEachAsItself) {
  using testing::kMeetA;
  using testing::kMeetB;
  auto m = Masker::create(testing::meeting_words(), testing::meeting_salt());
  // Asked for one at a time, both words give the same placeholder; without this the test would
  // prove nothing. Masked together, they must get two different ones, which the check on a and b
  // confirms.
  ASSERT_EQ(m->placeholder("WORD", kMeetA), m->placeholder("WORD", kMeetB));
  boost::json::value body = {{"input", kMeetA + " " + kMeetB}};
  auto lease = m->mask_request(body).lease;
  const std::string masked(body.at("input").as_string());
  // The masked text is the two placeholders with one space between them, so the first space
  // separates them.
  const auto space = masked.find(' ');
  const std::string a = masked.substr(0, space);
  const std::string b = masked.substr(space + 1);
  ASSERT_NE(a, b);
  boost::json::value other_body = {{"input", "just " + kMeetB}};
  auto other = m->mask_request(other_body).lease;
  // The second word has the same placeholder in this request too, although the first word does not
  // occur in it.
  ASSERT_EQ(other_body.at("input").as_string(), "just " + b);

  StreamRestorer r(lease);
  std::string text;
  // The middle piece finishes the first placeholder and begins the second, so it gives up its
  // start to the held event and is then held itself.
  for (const auto& piece :
       {"x " + a.substr(0, 9), a.substr(9) + " y " + b.substr(0, 12), b.substr(12) + " z"})
    for (const auto& out : r.push(frame(chat_chunk(piece)))) text += content_of(out);
  for (const auto& out : r.flush()) text += content_of(out);
  EXPECT_EQ(text, "x " + kMeetA + " y " + kMeetB + " z");

  StreamRestorer theirs(other);
  auto out = theirs.push(frame(chat_chunk(a + " " + b)));
  ASSERT_EQ(out.size(), 1u);
  // This request never carried the first word, so its placeholder stays as text and reveals
  // nothing of the other request.
  EXPECT_EQ(content_of(out[0]), a + " " + kMeetB);
}

// What a restorer sends for every event of a stream, pushed one by one; nothing may stay held.
std::vector<sse::SseOut> through(const std::shared_ptr<const Lease>& lease,
                                 const std::vector<sse::SseOut>& in) {
  // There is no flush, so events are let go by later events alone. The check on holding is an
  // EXPECT because a gtest ASSERT returns without a value and cannot be used in a function that
  // returns one.
  StreamRestorer r(lease);
  std::vector<sse::SseOut> out;
  for (const auto& e : in)
    for (auto& o : r.push(e)) out.push_back(std::move(o));
  EXPECT_FALSE(r.holding());
  return out;
}

// Each dialect's way of carrying a reply's text, and events of it that carry none.
struct TextStream {
  std::string name;
  std::optional<std::string> event;                         // the text events' name
  std::function<std::string(std::string_view)> text_event;  // data of an event carrying text
  std::function<std::string(const sse::SseOut&)> text_of;   // the text an event carries
  std::vector<sse::SseOut> silent;  // events that carry none of it, met meanwhile
};

std::vector<TextStream> text_streams() {
  auto at = [](std::string_view pointer) {
    // The pointer is copied into the lambda, which outlives this call inside the returned table.
    return [p = std::string(pointer)](const sse::SseOut& ev) -> std::string {
      auto v = boost::json::parse(ev.data);
      boost::system::error_code ec;
      // This form gives null for a missing path instead of throwing, so an event without text
      // counts as an empty one.
      const auto* s = v.find_pointer(p, ec);
      return s && s->is_string() ? std::string(s->as_string()) : std::string();
    };
  };
  // The silent events of a row belong to the same stream but neither add text nor end the choice:
  // an empty delta, a role, a null content, an empty list of parts, a usage count. An event that
  // ends the choice must not be put there, since it would release the held piece.
  return {
      {"anthropic",
       "content_block_delta",
       [](std::string_view t) {
         return common::json::write(
             boost::json::value{{"type", "content_block_delta"},
                                {"index", 0},
                                {"delta", {{"type", "text_delta"}, {"text", t}}}});
       },
       at("/delta/text"),
       {frame(R"({"type":"ping"})", "ping"), frame(R"({"type": "ping"})", "ping")}},
      {"openai chat",
       std::nullopt,
       [](std::string_view t) { return choice_chunk(0, t); },
       at("/choices/0/delta/content"),
       {frame(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{}}]})"),
        frame(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"role":"assistant"}}]})"),
        frame(R"({"id":"chatcmpl-1","choices":[{"index":0,"delta":{"content":null}}]})"),
        frame(R"({"id":"chatcmpl-1","choices":[],"usage":{"total_tokens":3}})")}},
      {"gemini",
       std::nullopt,
       [](std::string_view t) {
         return candidates_chunk({{0, std::string(t)}});
       },
       at("/candidates/0/content/parts/0/text"),
       {frame(R"({"candidates":[{"index":0,"content":{"role":"model","parts":[]}}]})"),
        frame(R"({"usageMetadata":{"totalTokenCount":3}})")}},
      {"openai responses",
       "response.output_text.delta",
       [](std::string_view t) {
         return common::json::write(boost::json::value{{"type", "response.output_text.delta"},
                                                       {"item_id", "msg_1"},
                                                       {"output_index", 0},
                                                       {"content_index", 0},
                                                       {"delta", t}});
       },
       at("/delta"),
       // Says something, but of no output item.
       {frame(
           R"({"type":"response.in_progress","response":{"id":"resp_1","status":"in_progress"}})",
           "response.in_progress")}},
  };
}

TEST(StreamRestorer, EventsWithoutTextLeaveAHeldPlaceholderWhole) {
  Fixture f;
  for (const auto& s : text_streams()) {
    for (const auto& ph : {f.key_ph, f.pw_ph}) {
      const std::string secret = ph == f.key_ph ? f.key : f.pw;
      // Tries each place inside the placeholder, from a lone first brace to all but the last one.
      // The silent events are then put between the two halves.
      for (std::size_t cut = 1; cut < ph.size(); ++cut) {
        SCOPED_TRACE(s.name + ", cut at " + std::to_string(cut) + " of " + ph);
        std::vector<sse::SseOut> in{frame(s.text_event("key " + ph.substr(0, cut)), s.event)};
        for (const auto& silent : s.silent) in.push_back(silent);
        in.push_back(frame(s.text_event(ph.substr(cut) + " ok"), s.event));
        const auto out = through(f.lease, in);
        // Every event goes out, in the order it came, and the text reads as written.
        ASSERT_EQ(out.size(), in.size());
        std::string text;
        for (std::size_t i = 0; i < out.size(); ++i) {
          // Names must stay in place as well. Only the first and last events carry text and may be
          // rewritten; those in between must keep their bytes, which a ping with a space after its
          // colon would show.
          EXPECT_EQ(out[i].event, in[i].event);
          if (i == 0 || i + 1 == out.size())
            text += s.text_of(out[i]);
          else
            EXPECT_EQ(out[i].data, in[i].data);
        }
        EXPECT_EQ(text, "key " + secret + " ok");
      }
    }
  }
}

TEST(StreamRestorer, AHeldPieceWaitsForItsOwnBlockAndGoesAtItsEnd) {
  Fixture f;
  // The index names the block the text belongs to; the event name is the same for each of them, so
  // it cannot tell blocks apart.
  auto delta = [](int index, std::string_view text) {
    return frame(common::json::write(
                     boost::json::value{{"type", "content_block_delta"},
                                        {"index", index},
                                        {"delta", {{"type", "text_delta"}, {"text", text}}}}),
                 "content_block_delta");
  };
  auto text_of = [](const sse::SseOut& ev) {
    return std::string(boost::json::parse(ev.data).at("delta").at("text").as_string());
  };
  const std::string head = f.key_ph.substr(0, 9), rest = f.key_ph.substr(9);
  const auto stop = frame(R"({"type":"content_block_stop","index":0})", "content_block_stop");
  StreamRestorer r(f.lease);
  EXPECT_TRUE(r.push(delta(0, "a " + head)).empty());
  // Another block's text, even one that would complete the placeholder, is not taken over.
  EXPECT_TRUE(r.push(delta(1, rest)).empty());
  EXPECT_TRUE(r.push(frame(R"({"type":"ping"})", "ping")).empty());
  // The stop of block 0 ends the wait for its missing piece. All four events come out in the order
  // they came, with neither text joined to the other.
  auto out = r.push(stop);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(text_of(out[0]), "a " + head);
  EXPECT_EQ(text_of(out[1]), rest);
  EXPECT_EQ(out[2].event, "ping");
  EXPECT_EQ(out[3].data, stop.data);
  EXPECT_FALSE(r.holding());
}

// Tool calls whose argument pieces come interleaved, in each dialect's form.
struct CallStream {
  std::string name;
  std::optional<std::string> event;
  std::function<std::string(int call, std::string_view args)> args_event;
  // Returns the call number with the piece, so the test can gather the arguments by call even
  // though the events alternate.
  std::function<std::pair<int, std::string>(const sse::SseOut&)> args_of;  // call, arguments
};

std::vector<CallStream> call_streams() {
  return {
      {"openai chat", std::nullopt,
       [](int call, std::string_view args) {
         return common::json::write(boost::json::value{
             {"id", "chatcmpl-1"},
             {"choices", boost::json::array{
                             {{"index", 0},
                              {"delta",
                               {{"tool_calls",
                                 boost::json::array{{{"index", call},
                                                     {"function", {{"arguments", args}}}}}}}}}}}});
       },
       [](const sse::SseOut& ev) {
         // Takes a copy of the element, because the parsed document is gone at the end of this
         // statement and a reference into it would dangle.
         const auto call = boost::json::parse(ev.data).at_pointer("/choices/0/delta/tool_calls/0");
         return std::pair{static_cast<int>(call.at("index").as_int64()),
                          std::string(call.at("function").at("arguments").as_string())};
       }},
      {"anthropic", "content_block_delta",
       [](int call, std::string_view args) {
         return common::json::write(
             boost::json::value{{"type", "content_block_delta"},
                                {"index", call},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}});
       },
       [](const sse::SseOut& ev) {
         const auto v = boost::json::parse(ev.data);
         return std::pair{static_cast<int>(v.at("index").as_int64()),
                          std::string(v.at("delta").at("partial_json").as_string())};
       }},
      {"openai responses", "response.function_call_arguments.delta",
       [](int call, std::string_view args) {
         return common::json::write(
             boost::json::value{{"type", "response.function_call_arguments.delta"},
                                {"item_id", "fc_" + std::to_string(call)},
                                {"output_index", call},
                                {"delta", args}});
       },
       [](const sse::SseOut& ev) {
         const auto v = boost::json::parse(ev.data);
         return std::pair{static_cast<int>(v.at("output_index").as_int64()),
                          std::string(v.at("delta").as_string())};
       }},
  };
}

TEST(StreamRestorer, InterleavedToolCallsEachRestoreTheirOwnArguments) {
  Fixture f;
  // Call 0 carries the password (quotes and a backslash to escape), call 1 the key; both are cut
  // at the same place, and their pieces alternate.
  const std::array<std::string, 2> ph{f.pw_ph, f.key_ph};
  const std::array<std::string, 2> secret{f.pw, f.key};
  for (const auto& s : call_streams()) {
    // The bound comes from the first placeholder, and substr throws for a cut beyond the end of
    // the second. Keep the shorter one first.
    for (std::size_t cut = 1; cut < ph[0].size(); ++cut) {
      SCOPED_TRACE(s.name + ", cut at " + std::to_string(cut));
      std::vector<sse::SseOut> in;
      // The order is 0, 1, 0, 1, so each second piece arrives after a piece of the other call.
      // With a cut at 3, call 0 first sends the opening of its JSON and "{{S", call 1 the same
      // opening and "{{A".
      for (int call : {0, 1})
        in.push_back(frame(s.args_event(call, "{\"k\":\"" + ph[call].substr(0, cut)), s.event));
      for (int call : {0, 1})
        in.push_back(frame(s.args_event(call, ph[call].substr(cut) + "\"}"), s.event));
      const auto out = through(f.lease, in);
      ASSERT_EQ(out.size(), in.size());
      std::map<int, std::string> args;
      for (const auto& o : out) {
        auto [call, piece] = s.args_of(o);
        args[call] += piece;
      }
      ASSERT_EQ(args.size(), 2u);
      for (int call : {0, 1}) {
        boost::system::error_code ec;
        // The joined pieces must be valid JSON, which fails if the password went in unescaped or
        // landed in the wrong call. The error code form lets the test print the text instead of
        // throwing.
        auto v = boost::json::parse(args[call], ec);
        ASSERT_FALSE(ec) << args[call];
        EXPECT_EQ(v.at("k").as_string(), secret[call]);
      }
    }
  }
}

}  // namespace
}  // namespace mask::restore
