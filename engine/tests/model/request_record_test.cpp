/*
 * Checks that a gateway::RequestRecord is written as one line of JSON and comes back from it
 * unchanged. Records are filled by hand, written by serialize(), read again by from_json() and
 * compared whole, while searches in the line pin the order and the omission of keys. Later cases
 * cover extreme numbers, escapes and long texts, then the texts that must be refused and the form
 * that gives values by position. Reads that should succeed mostly go through a helper that reports
 * the parse message.
 */
#include "model/request_record.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using gateway::Hop;
using gateway::MaskNote;
using gateway::RequestRecord;

// The 21 keys written even when empty or zero, in their fixed order. The other five, cache_write,
// key, key_id, trace and masked, are missing because an empty record leaves them out.
constexpr std::string_view kEmptyLine =
    R"({"ts":0,"id":"","client":"openai_chat","tool":"","model":"","provider_id":"",)"
    R"("provider_name":"","upstream_model":"","status":0,"stream":false,"input":0,"output":0,)"
    R"("cached":0,"reasoning":0,"charged":0,"estimated":false,"latency_ms":0,"ttfb_ms":0,)"
    R"("attempts":0,"error":"","note":""})";

// After a failed read the case is marked as failed but goes on with a default record, so its
// remaining checks still run.
RequestRecord read_record(std::string_view text) {
  auto r = RequestRecord::from_json(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? r.value() : RequestRecord{};
}

TEST(RequestRecord, EmptyObjectReadsAsDefaultsAndWritesTwentyOneKeys) {
  RequestRecord r = read_record("{}");
  EXPECT_EQ(r, RequestRecord{});
  EXPECT_EQ(r.client, model::Kind::openai_chat);
  EXPECT_EQ(r.serialize(), kEmptyLine);
}

TEST(RequestRecord, OptionalKeysAppearOnlyWhenSetAndInPlace) {
  RequestRecord r;
  // reasoning and charged are the neighbours of cache_write; giving all three distinct values lets
  // one search prove its place between them.
  r.reasoning = 2;
  r.cache_write = 5;
  r.charged = 9;
  std::string line = r.serialize();
  EXPECT_NE(line.find(R"("reasoning":2,"cache_write":5,"charged":9)"), std::string::npos) << line;
  EXPECT_EQ(read_record(line).cache_write, 5u);

  // Starting from a fresh record drops cache_write and leaves key as the last thing on the line,
  // which ends_with relies on.
  r = RequestRecord{};
  r.key = "团队";
  line = r.serialize();
  EXPECT_TRUE(line.ends_with(R"("note":"","key":"团队"})")) << line;
  EXPECT_EQ(line.find("key_id"), std::string::npos);

  r.key_id = "abc";
  EXPECT_TRUE(r.serialize().ends_with(R"("key":"团队","key_id":"abc"})"));
}

TEST(RequestRecord, HopsAndNotesOmitTheirEmptyFields) {
  RequestRecord r;
  r.trace.push_back(Hop{"P", "m", 1, 200, 12, ""});
  r.trace.push_back(Hop{"Q", "n", 2, 502, 3, "连接失败"});
  // With an empty head and no flags only kind and len are written. The first two notes leave out
  // the fifth value, so block keeps its default and does not appear for them.
  r.masked.push_back(MaskNote{"API_KEY", 40, "", false});
  r.masked.push_back(MaskNote{"EMAIL", 12, "abcd", true});
  r.masked.push_back(MaskNote{"PHONE", 11, "", true, true});
  std::string line = r.serialize();
  EXPECT_NE(
      line.find(R"("trace":[{"provider":"P","model":"m","key":1,"status":200,"ms":12},)"
                R"({"provider":"Q","model":"n","key":2,"status":502,"ms":3,"error":"连接失败"}])"),
      std::string::npos)
      << line;
  // ends_with also proves that masked comes last, after trace.
  EXPECT_TRUE(line.ends_with(R"("masked":[{"kind":"API_KEY","len":40},)"
                             R"({"kind":"EMAIL","len":12,"head":"abcd","warn":true},)"
                             R"({"kind":"PHONE","len":11,"warn":true,"block":true}]})"))
      << line;
  EXPECT_EQ(read_record(line), r);
}

TEST(RequestRecord, FullRecordRoundTrips) {
  RequestRecord r;
  r.ts = 1700000000123;
  r.id = "abcdefghijkl";
  r.client = model::Kind::anthropic;
  r.tool = "Claude Code";
  r.model = "claude";
  r.provider_id = "p1";
  // The quote and the line feed must be escaped, or the record would no longer be one line of
  // valid JSON.
  r.provider_name = "名字 \"q\"\n";
  r.upstream_model = "claude-x";
  r.status = 429;
  r.stream = true;
  // The largest 64-bit unsigned value; a detour through a double, with its 53 bits of precision,
  // would change it.
  r.input = 18446744073709551615ull;
  r.output = 7;
  r.cached = 1;
  r.reasoning = 2;
  r.cache_write = 3;
  r.charged = 11;
  r.estimated = true;
  r.latency_ms = 900;
  r.ttfb_ms = 100;
  r.attempts = 2;
  r.error = "限流";
  r.note = "a;b";
  r.key = "k";
  r.key_id = "kid";
  r.trace = {Hop{"P", "m", 1, 429, 5, "x"}};
  r.masked = {MaskNote{"PHONE", 11, "", true}};
  EXPECT_EQ(read_record(r.serialize()), r);
  EXPECT_EQ(read_record(r.serialize() + "\n"), r) << "a log line keeps its line feed";
  // Negative numbers, escapes and control characters, an empty hop.
  r.ts = -5;
  r.provider_name = std::string("\x01\x1f\\/\t\"") + "\xe6\x97\xa5";
  // An empty hop still writes five keys; only its error is left out.
  r.trace.push_back(Hop{"", "", 0, 0, 0, ""});
  r.masked.clear();
  const std::string line = r.serialize();
  EXPECT_TRUE(line.starts_with(R"({"ts":-5,)")) << line;
  EXPECT_NE(line.find(R"("provider_name":"\u0001\u001f\\/\t\"日",)"), std::string::npos) << line;
  EXPECT_NE(line.find(R"({"provider":"","model":"","key":0,"status":0,"ms":0}])"),
            std::string::npos)
      << line;
  EXPECT_EQ(read_record(line), r);
  // Long texts, with and without escapes, around the length written through the line's own room.
  for (const std::size_t n : {255u, 256u, 257u, 1000u}) {
    // The three texts grow differently when written. error needs no escapes and keeps its length;
    // in note each character becomes two, so n = 257 gives 128 quotes and 129 line feeds, written
    // as 514 characters; in model each byte becomes a six-character escape, so n = 1000 gives
    // 6000.
    r.error = std::string(n, 'e');
    r.note = std::string(n / 2, '"') + std::string(n - n / 2, '\n');
    r.model = std::string(n, '\x01');
    const std::string long_line = r.serialize();
    EXPECT_NE(long_line.find("\"error\":\"" + r.error + "\",\"note\":\""), std::string::npos) << n;
    EXPECT_EQ(read_record(long_line), r) << n;
  }
}

TEST(RequestRecord, ReadingRules) {
  // An enum may also come as an object whose single key is its text and whose value is null.
  EXPECT_EQ(read_record(R"({"client":{"gemini":null}})").client, model::Kind::gemini);
  EXPECT_EQ(read_record(R"({"ts":-1})").ts, -1);
  // 65535 is the largest status that fits, and the unknown key is skipped together with its nested
  // value.
  EXPECT_EQ(read_record(R"({"status":65535,"extra":[1,{"a":2}]})").status, 65535);

  struct Bad {
    std::string_view text;
    std::string_view why;
  };
  const Bad bad[] = {
      {R"({"client":"Gemini"})", "enum texts are exact"},
      {R"({"client":{"gemini":1}})", "the tagged enum holds null"},
      {R"({"status":70000})", "status is 16 bits"},
      {R"({"ts":1.5})", "integers are whole"},
      {R"({"input":-1})", "unsigned"},
      {R"({"ts":1,"ts":2})", "duplicate key"},
      {R"({} {})", "a second value on the line"},
      {R"({"ts":0}x)", "trailing text"},
      {R"({"trace":[{"key":"1"}]})", "hop key is a number"},
      {R"({"masked":[{"warn":null}]})", "null is not a flag"},
      {"5", "not a record"},
      {"", "nothing"},
  };
  // The reason is printed only when a text is wrongly accepted, to say which rule was lost.
  for (const auto& b : bad) {
    auto r = RequestRecord::from_json(b.text);
    EXPECT_FALSE(r.ok()) << b.text << " (" << b.why << ")";
  }
  auto err = RequestRecord::from_json("5");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("struct RequestRecord"), std::string::npos) << err.message();
  // A fault inside the trace names the inner type, Hop, and not the record around it.
  auto hop_err = RequestRecord::from_json(R"({"trace":[5]})");
  ASSERT_FALSE(hop_err.ok());
  EXPECT_NE(hop_err.message().find("struct Hop"), std::string::npos) << hop_err.message();
}

TEST(RequestRecord, ArrayFormTakesAtMostTwentySixValues) {
  // Values are matched by position, here ts, id and client; the fields after them keep their
  // defaults.
  RequestRecord r = read_record(R"([5,"id","gemini"])");
  EXPECT_EQ(r.ts, 5);
  EXPECT_EQ(r.id, "id");
  EXPECT_EQ(r.client, model::Kind::gemini);

  // Builds one value for each field in order: the 0 for ts and 25 from the list make 26. Fields
  // that the object form may omit, such as cache_write, still take up their position here.
  std::string full = "[0";
  const char* rest[] = {R"("")", R"("openai_chat")",
                        R"("")", R"("")",
                        R"("")", R"("")",
                        R"("")", "0",
                        "false", "0",
                        "0",     "0",
                        "0",     "0",
                        "0",     "false",
                        "0",     "0",
                        "0",     R"("")",
                        R"("")", R"("")",
                        R"("")", "[]",
                        "[]"};
  for (const char* v : rest) full += std::string(",") + v;
  EXPECT_TRUE(RequestRecord::from_json(full + "]").ok()) << full;
  // The 27th value has no field to go to, so the whole record is refused instead of the extra
  // being dropped.
  auto too_long = RequestRecord::from_json(full + ",1]");
  ASSERT_FALSE(too_long.ok());
  EXPECT_NE(too_long.message().find("invalid length"), std::string::npos) << too_long.message();
}

}  // namespace
