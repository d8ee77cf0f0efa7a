/*
 * Checks how the data folder's path is derived from the environment and how the folder is made
 * ready on disk. The fixture records three environment variables and makes a temporary folder; the
 * cases point the variables into it, and the teardown puts them back, so no case sees another's
 * settings. The path cases only compare paths, two of them each compiled for one platform, while
 * the folder cases call ensure_data_dir and look at what it left on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/home.hpp"
#include "platform.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// A temporary folder and a scratch environment: HOME, XDG_DATA_HOME and TMPDIR are restored after
// each test.
class DataDir : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"HOME", "XDG_DATA_HOME", "TMPDIR"}) {
      const char* v = std::getenv(var);
      // An unset variable is kept as nullopt, apart from an empty one, because TearDown has to
      // unset the first and set the second to "".
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    dir_.emplace("zz-platform");
    root_ = dir_->path();
  }
  void TearDown() override {
    for (auto& [var, v] : saved_) {
      if (v)
        setenv(var, v->c_str(), 1);
      else
        unsetenv(var);
    }
    // Let go only once the variables are back, so that none of them still names a path in it.
    dir_.reset();
  }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // The mask drops the file type but keeps setuid, setgid and sticky, so a stray one of those
    // fails a comparison with 0700 too.
    return st.st_mode & 07777;
  }

  std::optional<test_support::TempDir> dir_;
  fs::path root_;

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(DataDir, HomeComesFromHomeElseTheUserDatabase) {
  setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(common::home_dir(), root_ / "home");
  // An empty HOME counts as no HOME. The path expected then depends on who runs the test, so it is
  // only required to be there, not empty and not the one from the step before.
  setenv("HOME", "", 1);
  const auto from_db = common::home_dir();
  ASSERT_TRUE(from_db.has_value());
  EXPECT_FALSE(from_db->empty());
  EXPECT_NE(*from_db, root_ / "home");
}

#if defined(ZZ_PLATFORM_LINUX)
TEST_F(DataDir, LinuxUsesXdgDataHomeElseLocalShare) {
  setenv("HOME", (root_ / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
  EXPECT_EQ(zirozuru_platform::data_dir(), root_ / "xdg" / "Zirozuru");
  // Empty or relative values do not count.
  for (const char* ignored : {"", "relative/data"}) {
    setenv("XDG_DATA_HOME", ignored, 1);
    EXPECT_EQ(zirozuru_platform::data_dir(), root_ / "home" / ".local" / "share" / "Zirozuru")
        << ignored;
  }
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(zirozuru_platform::data_dir(), root_ / "home" / ".local" / "share" / "Zirozuru");
}
#endif

#if defined(ZZ_PLATFORM_MAC)
TEST_F(DataDir, MacUsesApplicationSupport) {
  setenv("HOME", (root_ / "home").c_str(), 1);
  EXPECT_EQ(zirozuru_platform::data_dir(),
            root_ / "home" / "Library" / "Application Support" / "Zirozuru");
}
#endif

TEST_F(DataDir, WithoutAnApplicationDataFolderItLiesInTheTemporaryDirectory) {
  setenv("TMPDIR", root_.c_str(), 1);
  EXPECT_EQ(zirozuru_platform::data_dir_under(std::nullopt), root_ / "Zirozuru");
  // TMPDIR is still set here: a base that is given wins over it.
  EXPECT_EQ(zirozuru_platform::data_dir_under(root_ / "base"), root_ / "base" / "Zirozuru");
}

TEST_F(DataDir, CreatedWithMode0700WhateverTheMask) {
  const fs::path dir = root_ / "a" / "b" / "Zirozuru";
  // This mask takes the owner's write bit as well: a plain mkdir with 0700 would leave 0700 &
  // ~0277 = 0500. The mask belongs to the whole process, so it is put back before the first
  // assertion can leave the test.
  const mode_t old = ::umask(0277);
  const auto st = zirozuru_platform::ensure_data_dir(dir);
  ::umask(old);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // A second call finds it and leaves it alone.
  EXPECT_TRUE(zirozuru_platform::ensure_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);
}

TEST_F(DataDir, AnExistingFolderOfTheUserIsKeptAsItIs) {
  const fs::path dir = root_ / "Zirozuru";
  fs::create_directory(dir);
  // 0750 is not the mode a new folder gets, so a chmod of an existing one would show.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  std::ofstream(dir / "config.json") << "{}";
  ASSERT_TRUE(zirozuru_platform::ensure_data_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0750u);
  EXPECT_TRUE(fs::exists(dir / "config.json"));
}

TEST_F(DataDir, RefusesAFileInItsPlaceAndAnUncreatableParent) {
  std::ofstream(root_ / "Zirozuru") << "x";
  auto st = zirozuru_platform::ensure_data_dir(root_ / "Zirozuru");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("建不了数据目录"), std::string::npos) << st.message();
  // Here the file stands where a parent should be. No folder can be made below a regular file,
  // whatever rights the test runs with.
  EXPECT_FALSE(zirozuru_platform::ensure_data_dir(root_ / "Zirozuru" / "below" / "Zirozuru").ok());
}

TEST_F(DataDir, FollowsALinkTheUserMade) {
  fs::create_directory(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "Zirozuru");
  EXPECT_TRUE(zirozuru_platform::ensure_data_dir(root_ / "Zirozuru").ok());
}

}  // namespace
