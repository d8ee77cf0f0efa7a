#pragma once

// A fresh temporary home for every test, with the data folder beside it. The agents' location
// variables are cleared and everything is put back afterwards: tests never see the real home.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"HOME", "CODEX_HOME", "OPENCODE_CONFIG_DIR"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "zz-agents-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    home_ = root_ / "home";
    data_ = root_ / "data";
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("OPENCODE_CONFIG_DIR");
  }

  void TearDown() override {
    for (const auto& [var, v] : saved_) {
      if (v)
        ::setenv(var, v->c_str(), 1);
      else
        ::unsetenv(var);
    }
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  static std::string fixture(const std::string& name) {
    return read(std::filesystem::path(ZZ_AGENT_DATA) / name);
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static void write(const std::filesystem::path& p, std::string_view bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::filesystem::path root_, home_, data_;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};
