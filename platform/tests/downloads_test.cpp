/*
 * Checks saving under a free name, finding the downloads folder and writing the login item, all
 * against real files. The fixture points HOME at a temporary folder and unsets XDG_CONFIG_HOME, so
 * that lookups stay in that folder, and restores both afterwards. The cases lay out files with
 * known content, make the call and read the files back, since what was there before must survive
 * as well as the result be right. Within a case the steps build on each other, so their order
 * matters.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that cannot be opened, so a comparison with text that is not
// empty also catches a missing file.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder standing in for home, with HOME and XDG_CONFIG_HOME restored afterwards.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* var : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(var);
      saved_.emplace_back(var, v ? std::optional<std::string>(v) : std::nullopt);
    }
    dir_.emplace("zz-files");
    root_ = dir_->path();
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    for (auto& [var, v] : saved_) {
      if (v)
        ::setenv(var, v->c_str(), 1);
      else
        ::unsetenv(var);
    }
    dir_.reset();
  }
  // The stream is a temporary and closes at the end of the statement, so the content is on disk
  // before the next call looks at it. "old" differs from everything the cases save, which makes an
  // overwrite visible.
  void touch(const fs::path& p) { std::ofstream(p) << "old"; }

  std::optional<test_support::TempDir> dir_;
  fs::path root_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST_F(Files, SaveTakesTheFirstFreeNumberedName) {
  const fs::path dir = root_ / "dl";
  fs::create_directories(dir);
  // The number goes before the last dot and starts at 2: "archive.tar.gz" becomes
  // "archive.tar-2.gz". In ".env" nothing stands before the dot, which gives "-2.env", and "dot."
  // loses its bare dot and becomes "dot-2".
  struct Case {
    const char* name;
    std::vector<const char*> taken;
    const char* written;
  } cases[] = {
      {"report.csv", {"report.csv", "report-2.csv"}, "report-3.csv"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar-2.gz"},
      {".env", {".env"}, "-2.env"},
      {"README", {"README"}, "README-2"},
      {"dot.", {"dot."}, "dot-2"},
      {"fresh.txt", {}, "fresh.txt"},
  };
  // The cases share one folder and leave their files in it, so a new case needs a name that no
  // other case uses.
  for (const auto& c : cases) {
    for (const char* t : c.taken) touch(dir / t);
    auto r = zirozuru_platform::save_into(dir, c.name, "new content");
    ASSERT_TRUE(r) << c.name << ": " << r.message();
    EXPECT_EQ(*r, (dir / c.written).string());
    EXPECT_EQ(read(dir / c.written), "new content");
    for (const char* t : c.taken) EXPECT_EQ(read(dir / t), "old") << t;  // never overwritten
  }
}

TEST_F(Files, SaveRefusesWhenEveryNameIsTakenOrTheNameIsNoFileName) {
  const fs::path dir = root_ / "dl";
  fs::create_directories(dir);
  touch(dir / "a.txt");
  // With "a.txt" and "a-2.txt" to "a-999.txt" there, the last number tried is taken: the save has
  // to give up instead of going on to 1000.
  for (int n = 2; n <= 999; ++n) touch(dir / ("a-" + std::to_string(n) + ".txt"));
  // Counted before and after, to show that a refused save leaves no extra file behind.
  const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  auto full = zirozuru_platform::save_into(dir, "a.txt", "x");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.message(), "「下载」文件夹里同名的文件太多了");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);

  // The last name is built with its length, 5, because without it the string would end at the NUL
  // and be the valid name "nul".
  for (const std::string& bad :
       std::vector<std::string>{"../x", "a/b", ".", "..", "", std::string("nul\0x", 5)}) {
    EXPECT_FALSE(zirozuru_platform::save_into(dir, bad, "x")) << bad;
  }
  // This is where "../x" would have landed, one level above the folder.
  EXPECT_FALSE(fs::exists(root_ / "x"));

  // Empty content is no error: the file is made with size 0.
  auto empty = zirozuru_platform::save_into(dir, "empty.bin", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(fs::file_size(*empty), 0u);
}

TEST_F(Files, DownloadsFolderIsTheXdgUserDownloadDir) {
  fs::create_directories(root_ / ".config");
  // Without a user-dirs.dirs file the answer is Downloads under HOME, even though no such folder
  // exists yet.
  EXPECT_EQ(zirozuru_platform::downloads_dir(), root_ / "Downloads");
  std::ofstream(root_ / ".config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                         "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
                                                         "XDG_DOWNLOAD_DIR=\"$HOME/下载\"\n";
  EXPECT_EQ(zirozuru_platform::downloads_dir(), root_ / "下载");
  // The test has not made this folder, so saving must also work when the configured folder may not
  // exist yet.
  auto saved = zirozuru_platform::save_download("r.csv", "a,b\n");
  ASSERT_TRUE(saved) << saved.message();
  EXPECT_EQ(*saved, (root_ / "下载" / "r.csv").string());

  // Opening the stream again replaces the whole file. An absolute path is taken as it stands; it
  // is only compared, and nothing is saved there.
  std::ofstream(root_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n";
  EXPECT_EQ(zirozuru_platform::downloads_dir(), fs::path("/srv/dl"));
  // A relative path is not accepted and leads back to the default folder.
  std::ofstream(root_ / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"relative/dl\"\n";
  EXPECT_EQ(zirozuru_platform::downloads_dir(), root_ / "Downloads");
}

TEST_F(Files, FailedLoginItemWriteKeepsTheOldItemWhole) {
  ASSERT_TRUE(zirozuru_platform::set_launch_at_login(zirozuru_platform::app_identity, true));
  const auto path = zirozuru_platform::login_item_path(zirozuru_platform::app_identity);
  ASSERT_TRUE(path && fs::exists(*path));
  // Kept as the text to compare with after the failed write.
  const std::string before = read(*path);
  EXPECT_NE(before.find("--background"), std::string::npos);
  // The temporary file cannot be made: the write fails and the item stays as it was.
  fs::create_directories(path->string() + ".tmp");
  // A folder at the temporary file's path cannot be opened for writing even by root, so the
  // failure does not depend on who runs the test.
  auto st = zirozuru_platform::set_launch_at_login(zirozuru_platform::app_identity, true);
  ASSERT_FALSE(st);
  // rfind from position 0 is a prefix test: what follows the colon is left open.
  EXPECT_EQ(st.message().rfind("写不了开机启动项:", 0), 0u) << st.message();
  EXPECT_EQ(read(*path), before);
  fs::remove(path->string() + ".tmp");
  EXPECT_TRUE(zirozuru_platform::set_launch_at_login(zirozuru_platform::app_identity, false));
  EXPECT_FALSE(fs::exists(*path));
  // Switching off an item that is already gone succeeds, so the call can be repeated.
  EXPECT_TRUE(zirozuru_platform::set_launch_at_login(zirozuru_platform::app_identity, false));
}

// The item is UTF-8 text: an executable path that is not UTF-8 is refused and leaves whatever item
// was there; a UTF-8 one is written as this system's entry.
TEST_F(Files, LoginItemIsWrittenOnlyForAUtf8ExecutablePath) {
  const auto& app = zirozuru_platform::app_identity;
  const fs::path config = root_ / "config";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  const auto path = zirozuru_platform::login_item_path(app);
  ASSERT_EQ(path, config / "autostart" / "com.zirozuru.app.desktop");
  const struct {
    std::string exe;
    bool written;
  } cases[] = {
      {"/opt/zz\xff/zirozuru", false},  // nothing there yet: none is made
      {"/opt/下载/zirozuru", true},
      {"/opt/zz\xc3/zirozuru", false},          // a cut sequence
      {"/opt/zz\xc0\xaf/zirozuru", false},      // an overlong "/"
      {"/opt/zz\xed\xa0\x80/zirozuru", false},  // a surrogate
      {"/usr/bin/zirozuru", true},
  };
  // The text last written, carried from case to case. It is empty after the first case and set by
  // the second; the three refused paths that follow must still find that second text in the file,
  // and the last case replaces it.
  std::optional<std::string> item;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    auto st = zirozuru_platform::write_login_item(app, c.exe);
    ASSERT_EQ(static_cast<bool>(st), c.written) << (st ? std::string("written") : st.message());
    if (c.written) {
      item = zirozuru_platform::autostart_entry("Zirozuru", c.exe);
    } else {
      EXPECT_EQ(st.message(), "程序的路径不是合法的文字");
    }
    ASSERT_EQ(fs::exists(*path), item.has_value());
    if (item) {
      EXPECT_EQ(read(*path), *item);
    }
  }

  // The folder cannot be made: the message names it.
  fs::remove_all(config / "autostart");
  // A regular file with the folder's name keeps the folder from being made.
  touch(config / "autostart");
  auto st = zirozuru_platform::write_login_item(app, "/usr/bin/zirozuru");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.message().rfind("建不了 autostart 目录:", 0), 0u) << st.message();
}

}  // namespace
