#pragma once

// A fresh temporary home for every test, with the data folder beside it. The agents' location
// variables are cleared and everything is put back afterwards: tests never see the real home.

#include "support/temp_dir.hpp"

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

// A real-looking agent file from the data folder beside the agents' tests.
inline std::string agent_fixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZZ_AGENT_DATA) / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The home folder of this process points into a fresh temporary folder while an object lives.
// When no folder can be made, the constructor throws and HOME is unchanged.
class ScopedHome {
 public:
  ScopedHome() {
    for (const char* var : {"HOME", "CODEX_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::filesystem::create_directories(home());
    ::setenv("HOME", home().c_str(), 1);
    ::unsetenv("CODEX_HOME");
    ::unsetenv("OPENCODE_CONFIG_DIR");
    ::unsetenv("XDG_CONFIG_HOME");
  }
  ~ScopedHome() {
    for (const auto& [var, v] : saved_) {
      if (v)
        ::setenv(var, v->c_str(), 1);
      else
        ::unsetenv(var);
    }
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }

 private:
  test_support::TempDir dir_{"zz-agents"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    scoped_.emplace();
    root_ = scoped_->root();
    home_ = scoped_->home();
    data_ = root_ / "data";
  }

  void TearDown() override { scoped_.reset(); }

  static std::string fixture(const std::string& name) { return agent_fixture(name); }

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
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::filesystem::path root_, home_, data_;

 private:
  std::optional<ScopedHome> scoped_;
};
