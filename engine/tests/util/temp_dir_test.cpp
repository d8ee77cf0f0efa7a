/*
 * Checks that a TempDir is private to its owner, that going out of scope removes its whole tree,
 * whatever modes that tree was left with, without touching what a symbolic link points to, and
 * that failing to make the directory throws.
 */
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

namespace fs = std::filesystem;

unsigned dir_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type but keeps setuid, setgid and sticky, so a stray special bit fails
  // the comparison too.
  return st.st_mode & 07777;
}

TEST(TempDir, RemovesATreeWhoseDirectoriesLostTheirPermissions) {
  fs::path root;
  {
    test_support::TempDir dir("zz-tempdir");
    root = dir.path();
    EXPECT_EQ(dir_mode(root), 0700u);
    fs::create_directories(dir / "a" / "b");
    std::ofstream(dir / "a" / "b" / "f") << "x";
    // Innermost first: once "a" has no permissions, an ordinary user can no longer reach "b"
    // through it.
    fs::permissions(dir / "a" / "b", fs::perms::owner_read);
    fs::permissions(dir / "a", fs::perms::none);
    fs::permissions(root, fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(root));
}

TEST(TempDir, LeavesWhatALinkPointsToAlone) {
  test_support::TempDir outside("zz-tempdir-outside");
  fs::create_directory(outside / "kept");
  std::ofstream(outside / "kept" / "f") << "x";
  fs::permissions(outside / "kept", fs::perms::owner_read | fs::perms::owner_exec);
  {
    test_support::TempDir dir("zz-tempdir");
    fs::create_directory_symlink(outside / "kept", dir / "link");
  }
  // 0500 is the read and execute set above; a cleanup that changed modes through the link would
  // show here.
  EXPECT_EQ(dir_mode(outside / "kept"), 0500u);
  EXPECT_TRUE(fs::exists(outside / "kept" / "f"));
}

TEST(TempDir, ThrowsWhenNoDirectoryCanBeMade) {
  test_support::TempDir dir("zz-tempdir");
  EXPECT_THROW(test_support::TempDir("zz", dir / "missing"), std::system_error);
}

}  // namespace
