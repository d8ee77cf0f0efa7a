// Numbers the program writes must not follow the process locale: the window sets the desktop's
// (setlocale(LC_ALL, "")), and a comma-decimal one must not turn "$3.50" into "$3,50" in a text, a
// JSON file or a CSV export.

#include "balance/balance.hpp"
#include "common/json.hpp"
#include "helpers.hpp"
#include "usage/ledger.hpp"
#include "util/money.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

// Switches LC_NUMERIC to a locale whose decimal point is a comma for the life of the object: an
// installed one when there is one, else one compiled for the test with localedef.
class CommaLocale {
 public:
  CommaLocale() {
    const char* old = std::setlocale(LC_NUMERIC, nullptr);
    old_ = old ? old : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"})
      if (use(name)) return;
    if (compile()) (void)use("zz_comma.UTF-8");
  }
  ~CommaLocale() {
    std::setlocale(LC_NUMERIC, old_.c_str());
    if (locpath_) ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  bool use(const char* name) {
    if (!std::setlocale(LC_NUMERIC, name)) return false;
    active_ = std::string_view(std::localeconv()->decimal_point) == ",";
    if (!active_) std::setlocale(LC_NUMERIC, old_.c_str());
    return active_;
  }

  bool compile() {
    const fs::path& dir = locpath_.emplace("zz-locale").path();
    std::ofstream(dir / "comma.src") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\n"
                                        "grouping 3;3\nEND LC_NUMERIC\n";
    // Warnings about the categories left out make localedef's status non-zero; what counts is
    // whether the locale loads afterwards.
    const std::string cmd = "localedef -c -i '" + (dir / "comma.src").string() + "' -f UTF-8 '" +
                            (dir / "zz_comma.UTF-8").string() + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    ::setenv("LOCPATH", dir.c_str(), 1);
    return fs::exists(dir / "zz_comma.UTF-8" / "LC_NUMERIC");
  }

  std::string old_;
  std::optional<test_support::TempDir> locpath_;
  bool active_ = false;
};

TEST(Locale, WrittenNumbersKeepTheirPointUnderACommaLocale) {
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be had on this machine";
  // The C library now writes commas: the cases below would catch a number formatted through it.
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.2f", 3.5);
  ASSERT_STREQ(probe, "3,50");

  EXPECT_EQ(util::money(3'500'000), "$3.50");
  EXPECT_EQ(util::money(1'234), "$0.0012");
  EXPECT_EQ(util::compact_number(12'345), "12.3K");
  EXPECT_EQ(util::compact_number(7'000'000'000), "7.0B");
  EXPECT_EQ(util::fixed(1e20, 1), "100000000000000000000.0");

  EXPECT_EQ(balance::total_text({{3.5, "$"}, {0.0012, "¥"}, {2.25, "$"}}), "$5.75 + ¥0.0012");

  std::string json;
  common::json::append_double(json, 2.5);
  EXPECT_EQ(json, "2.5");

  usage::Ledger l;
  l.days["2025-03-15"][usage::cell_key("p1", "m")] = usage::Cell{1, 0, 1500, 0, 0, 0, 0, 0};
  const auto pricing = usage_test::one_price("p1", "m", model::Price{1, 0, 0, 0});
  const std::string csv = l.csv(pricing, {});
  EXPECT_NE(csv.find("\n2025-03-15,p1,m,1,0,1500,0,0,0,0.001500\n"), std::string::npos) << csv;
}

}  // namespace
