/*
 * Compares the usage and request exports with exact CSV text. Both begin with a fixed header, and
 * text fields are guarded against being run as spreadsheet formulas and quoted where CSV needs it.
 * The expected rows also fix the row order, the fallbacks for unknown names and the way costs are
 * printed.
 */
#include "usage/csv.hpp"

#include "helpers.hpp"
#include "usage/ledger.hpp"

#include <gtest/gtest.h>

namespace {

using usage::Cell;
using usage_test::ms_at;
using usage_test::rec;

TEST(Csv, FieldQuotingAndFormulaGuard) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The guard looks at the first character, so a=b stays as it is. It comes before quoting: -a,b
  // first gains the apostrophe and is then wrapped, which puts the apostrophe inside the quotes. A
  // carriage return needs quotes as well, a tab does not.
  const Case cases[] = {
      {"=SUM(A1)", "'=SUM(A1)"},
      {"-mini", "'-mini"},
      {"+1", "'+1"},
      {"@cmd", "'@cmd"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"-a,b", "\"'-a,b\""},
      {"a\"b", "\"a\"\"b\""},
      {"a,b", "\"a,b\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"plain text 中文", "plain text 中文"},
      {"a=b", "a=b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(usage::csv_field(c.in), c.want) << c.in;
}

TEST(Csv, Headers) {
  EXPECT_EQ(usage::kUsageCsvHeader,
            "日期,服务商,模型,请求,失败,输入,输出,缓存读,缓存写,估算费用(USD)");
  EXPECT_EQ(usage::kRequestsCsvHeader,
            "时间,工具,访问密钥,模型,服务商,上游模型,状态,流式,输入,输出,缓存读,缓存写,首字节毫秒,"
            "总耗时毫秒,尝试次数,错误");
  EXPECT_EQ(usage::Ledger{}.csv(usage::Pricing::of({}), {}),
            std::string(usage::kUsageCsvHeader) + "\n");
  EXPECT_EQ(usage::requests_csv({}), std::string(usage::kRequestsCsvHeader) + "\n");
}

TEST(Csv, UsageRows) {
  const auto pricing = usage_test::one_price("p1", "priced", model::Price{1, 0, 0, 0});

  usage::Ledger l;
  // The last two values, 99 charged and 77 ms to first byte, have no column and must not appear.
  // At price 1, the 1234567 input tokens cost 1.234567.
  l.days["2025-03-15"][usage::cell_key("p1", "priced")] = Cell{3, 1, 1234567, 5, 0, 0, 99, 77};
  l.days["2025-03-15"][usage::cell_key("gone", "-mini")] = Cell{1, 0, 10, 0, 0, 0, 0, 0};
  l.days["2025-03-14"][usage::cell_key("p1", "priced")] = Cell{1, 0, 0, 0, 0, 0, 0, 0};
  l.days["=1+1"]["nosep"] = Cell{1, 0, 0, 0, 0, 0, 0, 0};

  const std::map<std::string, std::string> names{{"p1", "=SUM(A1)"}};
  // Days sort as text, which puts "=1+1" after the dates. A provider without a name shows its id,
  // and a cell key without separator fills the provider column and leaves the model empty. An
  // unpriced cell has a blank cost, while a priced one that cost nothing prints 0.000000.
  EXPECT_EQ(l.csv(pricing, names), std::string(usage::kUsageCsvHeader) + "\n" +
                                       "2025-03-14,'=SUM(A1),priced,1,0,0,0,0,0,0.000000\n"
                                       "2025-03-15,gone,'-mini,1,0,10,0,0,0,\n"
                                       "2025-03-15,'=SUM(A1),priced,3,1,1234567,5,0,0,1.234567\n"
                                       "'=1+1,nosep,,1,0,0,0,0,0,\n");
}

TEST(Csv, RequestRowsOldestFirst) {
  // The extra 1500 ms show that the time is cut to whole seconds, giving 09:00:01.
  auto older = rec(ms_at(2025, 3, 15, 9) + 1500, "p", "m");
  older.tool = "Claude Code";
  older.key = "=bad key";
  older.model = "gpt-4o";
  older.provider_name = "My, Provider";
  older.upstream_model = "gpt-4o-mini";
  older.status = 502;
  older.stream = true;
  older.input = 1;
  older.output = 2;
  older.cached = 3;
  older.cache_write = 4;
  older.ttfb_ms = 5;
  older.latency_ms = 6;
  older.attempts = 7;
  older.error = "upstream said \"no\"\nsecond line";
  auto newer = rec(ms_at(2025, 3, 15, 10), "p", "m");
  newer.provider_name = "P";

  // The log lists newest first; the export lists oldest first.
  const std::string csv = usage::requests_csv({newer, older});
  // The line break in the error stays inside its quotes, so this one record covers two lines of
  // the file.
  EXPECT_EQ(csv, std::string(usage::kRequestsCsvHeader) + "\n" +
                     "2025-03-15 09:00:01,Claude Code,'=bad key,gpt-4o,\"My, Provider\","
                     "gpt-4o-mini,502,是,1,2,3,4,5,6,7,\"upstream said \"\"no\"\"\nsecond line\"\n"
                     "2025-03-15 10:00:00,,,m,P,m,200,否,0,0,0,0,0,0,0,\n");
}

TEST(Csv, TimeOutsideTheCalendarIsTheEpoch) {
  // Compared with the text for 0 and not with a fixed string, because local time depends on the
  // machine's zone.
  EXPECT_EQ(usage::local_time_text(std::numeric_limits<std::int64_t>::max()),
            usage::local_time_text(0));
}

}  // namespace
