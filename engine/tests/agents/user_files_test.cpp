// The agents' files as users keep them: links into a dotfiles folder, permission bits, and a
// byte-order mark. Whatever apply and restore write, the file stays what it was to its owner.

#include "agents/agents.hpp"
#include "agents/files.hpp"
#include "agents/import.hpp"

#include "agents_fixture.hpp"
#include "support/full_disk.hpp"
#include "support/pipe_guard.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <functional>

namespace fs = std::filesystem;

namespace {

using agents::Tool;
using agents_test::Agents;
using agents_test::replaced;

// Files that look like the temporary files of an atomic write, anywhere under `dir`.
std::vector<std::string> leftovers_under(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension().string().starts_with(".tmp")) out.push_back(e.path().string());
  return out;
}

struct LinkedFile {
  Tool tool;
  std::string file;                // under home
  std::string content;             // the user's own file
  std::string edit_from, edit_to;  // a change of the user's after apply
};

// Stow's layout: the file lives in ~/dotfiles, the agent's folder holds a link to it (a symbolic
// one, or a hard link: another name of the same file).
TEST_F(Agents, LinkedFilesAreWrittenThroughAndStayLinks) {
  const LinkedFile files[] = {
      {Tool::claude_code, ".claude/settings.json", fixture("settings.json"), "\"deny\": []",
       "\"deny\": [\"x\"]"},
      {Tool::codex, ".codex/config.toml", fixture("config.toml"), "\n", "\n# mine\n"},
      {Tool::opencode, ".config/opencode/opencode.json", "{\n  \"theme\": \"a\"\n}\n", "\"a\"",
       "\"b\""},
      {Tool::gemini, ".gemini/.env", "# mine\nGEMINI_API_KEY=abc\n", "# mine", "# ours"},
      {Tool::gemini, ".gemini/settings.json", fixture("gemini_settings.json"), "GitHub", "Nord"},
  };
  enum class Form { relative, absolute, chain, hard };
  for (const LinkedFile& f : files) {
    for (Form form : {Form::relative, Form::absolute, Form::chain, Form::hard}) {
      SCOPED_TRACE(fmt::format("{} form {}", f.file, static_cast<int>(form)));
      fs::remove_all(home_);
      fs::remove_all(data_);
      const fs::path link = home_ / f.file;
      const fs::path target = home_ / "dotfiles" / fs::path(f.file).filename();
      write(target, f.content);
      fs::create_directories(link.parent_path());
      const fs::path relative = fs::relative(target, link.parent_path());
      switch (form) {
        case Form::relative:
          fs::create_symlink(relative, link);
          break;
        case Form::absolute:
          fs::create_symlink(target, link);
          break;
        case Form::chain:
          // A link to a link, each relative to its own folder.
          fs::create_symlink(fs::relative(target, home_), home_ / "current");
          fs::create_symlink(fs::relative(home_ / "current", link.parent_path()), link);
          break;
        case Form::hard:
          fs::create_hard_link(target, link);
          break;
      }
      const fs::path link_text = form == Form::hard ? fs::path() : fs::read_symlink(link);
      // The link is as it was, and both names still show one file.
      auto still_linked = [&] {
        if (form == Form::hard) {
          EXPECT_EQ(fs::hard_link_count(target), 2u);
          EXPECT_TRUE(fs::equivalent(link, target));
        } else {
          EXPECT_TRUE(fs::is_symlink(link));
          EXPECT_EQ(fs::read_symlink(link), link_text);
        }
        EXPECT_EQ(read(link), read(target));
      };

      ASSERT_TRUE(apply(f.tool).ok());
      still_linked();
      EXPECT_NE(read(target), f.content);
      EXPECT_TRUE(status(f.tool).connected);
      // Untouched since: the link stays and its target gets every byte back.
      ASSERT_TRUE(restore(f.tool).ok());
      still_linked();
      EXPECT_EQ(read(target), f.content);

      // Edited since: only the gateway's part goes, through the link.
      ASSERT_TRUE(apply(f.tool).ok());
      write(target, replaced(read(target), f.edit_from, f.edit_to));
      ASSERT_TRUE(restore(f.tool).ok());
      still_linked();
      EXPECT_EQ(read(target), replaced(f.content, f.edit_from, f.edit_to));
      EXPECT_EQ(leftovers_under(home_), std::vector<std::string>{});
    }
  }
}

// A file apply created, which the user then moved into dotfiles behind a link: restore empties it
// rather than deleting the user's link (or one name of the file, which would leave the gateway in
// the other).
TEST_F(Agents, RestoreKeepsALinkMadeAfterApply) {
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    fs::remove_all(home_);
    ASSERT_TRUE(apply(Tool::claude_code).ok());
    const fs::path target = home_ / "dotfiles" / "settings.json";
    fs::create_directories(target.parent_path());
    if (hard) {
      fs::create_hard_link(claude_file(), target);
    } else {
      fs::rename(claude_file(), target);
      fs::create_symlink("../dotfiles/settings.json", claude_file());
    }
    ASSERT_TRUE(restore(Tool::claude_code).ok());
    EXPECT_EQ(fs::is_symlink(claude_file()), !hard);
    EXPECT_EQ(fs::hard_link_count(target), hard ? 2u : 1u);
    EXPECT_EQ(read(target), "{}\n");
  }
}

TEST_F(Agents, ALinkToNothingIsRefusedAndLeftAlone) {
  struct Case {
    Tool tool;
    fs::path link;
  };
  const Case cases[] = {{Tool::claude_code, claude_file()},
                        {Tool::codex, codex_file()},
                        {Tool::opencode, opencode_file()},
                        {Tool::gemini, gemini_env()},
                        {Tool::gemini, gemini_settings()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link.string());
    fs::remove_all(home_);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink("../dotfiles/gone", c.link);
    EXPECT_EQ(apply(c.tool).message(),
              fmt::format("写不了 {}:它是链接,指向的 {} 不存在,没有做任何改动", c.link.string(),
                          (c.link.parent_path() / "../dotfiles/gone").lexically_normal().string()));
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_EQ(fs::read_symlink(c.link), "../dotfiles/gone");
    EXPECT_FALSE(fs::exists(home_ / "dotfiles"));
    // Nothing else was written either: no record, no other file of the agent.
    EXPECT_FALSE(fs::exists(data_));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(c.link.parent_path()))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{c.link.filename().string()});
  }
}

// Root may write into any folder and give files away: `body` runs in a child without the powers
// named (still the owner of everything root made here), its message coming back through a pipe.
// Any other user runs it as it is.
std::string without_powers(std::initializer_list<int> powers,
                           const std::function<std::string()>& body) {
#ifdef __linux__
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2]{};
    bool dropped = ::syscall(SYS_capget, &header, caps) == 0;
    for (int cap : powers) {
      const auto bit = ~(1u << (cap % 32));
      caps[cap / 32].effective &= bit;
      caps[cap / 32].permitted &= bit;
      caps[cap / 32].inheritable &= bit;
    }
    dropped = dropped && ::syscall(SYS_capset, &header, caps) == 0;
    const std::string out = dropped ? body() : "capset failed";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
#else
  (void)powers;
  return body();
#endif
}

// Without the power to write what the file's access does not allow.
std::string without_root_powers(const std::function<std::string()>& body) {
#ifdef __linux__
  return without_powers({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}, body);
#else
  return body();
#endif
}

// Without the power to give a file to another user; `and_root_powers`: nor those above.
std::string without_giving_away(const std::function<std::string()>& body,
                                bool and_root_powers = false) {
#ifdef __linux__
  if (and_root_powers)
    return without_powers({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_CHOWN}, body);
  return without_powers({CAP_CHOWN}, body);
#else
  (void)and_root_powers;
  return body();
#endif
}

// The new content goes into a temporary file beside the link's target: a dotfiles folder that
// may not be written to refuses the write before anything is changed, for apply and restore.
TEST_F(Agents, ATargetInAFolderWithoutWritePermissionIsRefused) {
  const fs::path folder = home_ / "dotfiles" / "claude";
  const fs::path target = folder / "settings.json";
  write(target, "{}\n");
  fs::create_directories(claude_file().parent_path());
  fs::create_symlink("../dotfiles/claude/settings.json", claude_file());
  const std::string refusal = fmt::format("写不了 {}:没有在 {} 里写文件的权限,没有做任何改动",
                                          claude_file().string(), folder.string());

  fs::permissions(folder, static_cast<fs::perms>(0555));
  EXPECT_EQ(without_root_powers([&] { return apply(Tool::claude_code).message(); }), refusal);
  EXPECT_EQ(read(target), "{}\n");
  EXPECT_TRUE(fs::is_symlink(claude_file()));
  EXPECT_FALSE(fs::exists(data_));

  fs::permissions(folder, static_cast<fs::perms>(0755));
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  const std::string applied = read(target);
  fs::permissions(folder, static_cast<fs::perms>(0555));
  EXPECT_EQ(without_root_powers([&] { return restore(Tool::claude_code).message(); }), refusal);
  EXPECT_EQ(read(target), applied);
  EXPECT_TRUE(status(Tool::claude_code).can_restore);
  fs::permissions(folder, static_cast<fs::perms>(0755));
}

// A file keeps its permission bits through apply and restore; one its owner may not write is
// refused before anything, the record included, is written.
TEST_F(Agents, ModesAreKeptAndReadOnlyFilesRefused) {
  for (const File& c : every_file()) {
    for (unsigned mode : {0600u, 0640u, 0644u, 0604u}) {
      SCOPED_TRACE(fmt::format("{} {:o}", c.file.string(), mode));
      fs::remove_all(home_);
      write(c.file, c.content);
      fs::permissions(c.file, static_cast<fs::perms>(mode));
      ASSERT_TRUE(apply(c.tool).ok());
      EXPECT_EQ(mode_of(c.file), mode);
      ASSERT_TRUE(restore(c.tool).ok());
      EXPECT_EQ(mode_of(c.file), mode);
      EXPECT_EQ(read(c.file), c.content);
      // Restored structurally, after a change of the user's, too.
      ASSERT_TRUE(apply(c.tool).ok());
      write(c.file, read(c.file) + "\n");
      ASSERT_TRUE(restore(c.tool).ok());
      EXPECT_EQ(mode_of(c.file), mode);
    }
    for (unsigned mode : {0400u, 0444u, 0500u}) {
      SCOPED_TRACE(fmt::format("{} {:o}", c.file.string(), mode));
      fs::remove_all(home_);
      fs::remove_all(data_);
      write(c.file, c.content);
      fs::permissions(c.file, static_cast<fs::perms>(mode));
      EXPECT_EQ(apply(c.tool).message(),
                fmt::format("写不了 {}:文件是只读的,没有做任何改动", c.file.string()));
      EXPECT_EQ(mode_of(c.file), mode);
      EXPECT_EQ(read(c.file), c.content);
      EXPECT_FALSE(fs::exists(data_));
      // Gemini CLI's other file is not written either.
      EXPECT_FALSE(fs::exists(gemini_env()) && c.file != gemini_env());
      EXPECT_FALSE(fs::exists(gemini_settings()) && c.file != gemini_settings());
    }
  }

  // Made read-only after apply: restore changes nothing and keeps its record for later.
  fs::remove_all(home_);
  fs::remove_all(data_);
  write(gemini_env(), "A=1\n");
  write(gemini_settings(), "{}");
  ASSERT_TRUE(apply(Tool::gemini).ok());
  const std::string env_applied = read(gemini_env());
  fs::permissions(gemini_settings(), static_cast<fs::perms>(0444));
  EXPECT_EQ(restore(Tool::gemini).message(),
            fmt::format("写不了 {}:文件是只读的,没有做任何改动", gemini_settings().string()));
  EXPECT_EQ(read(gemini_env()), env_applied);
  EXPECT_TRUE(status(Tool::gemini).can_restore);
  fs::permissions(gemini_settings(), static_cast<fs::perms>(0644));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), "A=1\n");
  EXPECT_EQ(read(gemini_settings()), "{}");
}

// A file of another user (nobody's, 0644), in a folder the running user may write: root hands
// what it writes back to that user, keeping the mode; a process that could not is refused before
// anything is written. A file with another name too is rewritten in place, which keeps its owner;
// without the right to write it, that is refused.
TEST_F(Agents, AnotherUsersFileIsHandedBackOrRefused) {
  constexpr uid_t kNobody = 65534;
  struct passwd* pw = ::getpwuid(kNobody);
  const std::string nobody = pw ? pw->pw_name : fmt::format("uid {}", kNobody);
  auto owner_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return std::pair{st.st_uid, st.st_gid};
  };
  for (const File& c : every_file()) {
    SCOPED_TRACE(c.file.string());
    fs::remove_all(home_);
    fs::remove_all(data_);
    write(c.file, c.content);
    fs::permissions(c.file, static_cast<fs::perms>(0644));
    if (::chown(c.file.c_str(), kNobody, kNobody) != 0)
      GTEST_SKIP() << "giving a file to another user (uid 65534) takes root, which this run lacks";
    const auto theirs = std::pair{kNobody, static_cast<gid_t>(kNobody)};

    EXPECT_EQ(
        without_giving_away([&] { return apply(c.tool).message(); }),
        fmt::format("写不了 {}:文件属于另一个用户 {},改写后会变成当前用户的文件,没有做任何改动",
                    c.file.string(), nobody));
    EXPECT_EQ(read(c.file), c.content);
    EXPECT_EQ(owner_of(c.file), theirs);
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_FALSE(fs::exists(gemini_env()) && c.file != gemini_env());
    EXPECT_FALSE(fs::exists(gemini_settings()) && c.file != gemini_settings());

    // Root gives it back, through apply and restore, whole and after a change of the user's.
    ASSERT_TRUE(apply(c.tool).ok());
    EXPECT_EQ(owner_of(c.file), theirs);
    EXPECT_EQ(mode_of(c.file), 0644u);
    EXPECT_TRUE(status(c.tool).connected);
    EXPECT_EQ(
        without_giving_away([&] { return restore(c.tool).message(); }),
        fmt::format("写不了 {}:文件属于另一个用户 {},改写后会变成当前用户的文件,没有做任何改动",
                    c.file.string(), nobody));
    EXPECT_TRUE(status(c.tool).connected);
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), c.content);
    EXPECT_EQ(owner_of(c.file), theirs);
    EXPECT_EQ(mode_of(c.file), 0644u);

    // With a second name, the file is written where it is: its owner stays without being given
    // back, and a process that may not write it is refused.
    const fs::path other = home_ / "dotfiles" / c.file.filename();
    fs::create_directories(other.parent_path());
    fs::create_hard_link(c.file, other);
    EXPECT_EQ(
        without_giving_away([&] { return apply(c.tool).message(); }, true),
        fmt::format(
            "写不了 {}:文件还有别的硬链接,只能原地改写,可当前用户没有写它的权限,没有做任何改动",
            c.file.string()));
    EXPECT_EQ(read(other), c.content);
    ASSERT_TRUE(apply(c.tool).ok());
    EXPECT_EQ(owner_of(other), theirs);
    EXPECT_EQ(fs::hard_link_count(other), 2u);
    EXPECT_TRUE(fs::equivalent(other, c.file));
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(other), c.content);
    EXPECT_EQ(owner_of(other), theirs);
    EXPECT_EQ(mode_of(other), 0644u);
  }
}

// OpenCode passes over a file it may not open, as if it were not there: one of its other files
// does not keep it off the gateway, and our own, unread, sends it nowhere, which the row says.
TEST_F(Agents, OpenCodeSkipsAFileItMayNotOpen) {
  const fs::path dir = opencode_file().parent_path();
  const fs::path config = dir / "config.json", jsonc = dir / "opencode.jsonc";
  auto row = [&] {
    return without_root_powers([&] {
      const agents::Status st = status(Tool::opencode);
      return fmt::format("{} {}", st.connected, st.hint);
    });
  };
  ASSERT_TRUE(apply(Tool::opencode).ok());
  // Read, it would keep OpenCode from starting.
  write(config, "{ not json");
  fs::permissions(config, fs::perms::none);
  EXPECT_EQ(row(), "true ");

  fs::remove(config);
  fs::permissions(opencode_file(), fs::perms::none);
  EXPECT_EQ(row(), fmt::format("false 读不了 {}:{},OpenCode 也会跳过它", opencode_file().string(),
                               std::system_category().message(EACCES)));
  // The gateway written by hand into a file OpenCode reads after it.
  write(jsonc, R"({"provider": {"zirozuru": {"options": {"baseURL": "http://127.0.0.1:18800/v1", )"
               R"("apiKey": "zz-local-key-0123"}}}})");
  EXPECT_EQ(row(), "true ");
  fs::permissions(opencode_file(), fs::perms::owner_read | fs::perms::owner_write);
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A JSON file that starts with a byte-order mark is read as the agents read it (status, import,
// apply) and keeps its mark.
TEST_F(Agents, JsonWithAByteOrderMark) {
  struct Case {
    Tool tool;
    fs::path file;
    std::string content;  // without the mark
    std::string edit_from, edit_to;
  };
  const Case cases[] = {
      {Tool::claude_code, claude_file(), fixture("settings.json"), "\"deny\": []", "\"deny\": [1]"},
      {Tool::opencode, opencode_file(), "{\n  \"theme\": \"opencode\"\n}\n", "\"opencode\"",
       "\"dark\""},
      {Tool::gemini, gemini_settings(), fixture("gemini_settings.json"), "GitHub", "Nord"},
      {Tool::claude_code, claude_file(), "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    fs::remove_all(home_);
    const std::string original = std::string(kBom) + c.content;
    write(c.file, original);
    auto applied = apply(c.tool);
    ASSERT_TRUE(applied.ok()) << applied.message();
    const std::string text = read(c.file);
    EXPECT_TRUE(text.starts_with(kBom)) << text;
    EXPECT_EQ(text.find(kBom, 1), std::string::npos);
    EXPECT_TRUE(status(c.tool).can_restore);
    EXPECT_TRUE(status(c.tool).connected);
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), original);
    if (c.edit_from.empty()) continue;
    ASSERT_TRUE(apply(c.tool).ok());
    write(c.file, replaced(read(c.file), c.edit_from, c.edit_to));
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_EQ(read(c.file), replaced(original, c.edit_from, c.edit_to));
  }

  // Import reads past the mark.
  fs::remove_all(home_);
  write(claude_file(), std::string(kBom) + fixture("claude_import.json"));
  write(opencode_file(), std::string(kBom) + fixture("opencode.json"));
  const auto found = agents::import_local(18800);
  std::vector<std::string> sources;
  for (const auto& c : found) sources.push_back(c.source);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "Claude Code"), 1);
  EXPECT_GE(std::count(sources.begin(), sources.end(), "OpenCode"), 1);
}

using test_support::FullDisk;

// `text` grown to `size` bytes by a comment (TOML, .env) or a member (JSON) of its own, so that what
// apply adds runs past the disk block the file fills.
std::string filled(const fs::path& file, std::string text, std::size_t size) {
  const bool json = file.extension() == ".json";
  const std::size_t frame = json ? std::string_view("\"padding\": \"\", ").size() : 3;
  EXPECT_LT(text.size() + frame, size);
  const std::string pad(size - text.size() - frame, 'x');
  if (json) return replaced(text, "{", fmt::format("{{\"padding\": \"{}\", ", pad));
  return fmt::format("# {}\n{}", pad, text);
}

// A file with a second name is rewritten in place. On a full disk, apply refuses it before a byte
// of it changes, and says so (a copy-on-write disk, which grants the reservation and then finds no
// block for the first write, included); once there is room, it goes through. A file with one name
// is replaced as before, never in place.
TEST_F(Agents, AHardLinkedFileOnAFullDiskIsLeftWhole) {
  for (FullDisk::Reserve reserve : {FullDisk::Reserve::holds, FullDisk::Reserve::unsupported,
                                    FullDisk::Reserve::copy_on_write}) {
    for (const File& c : every_file()) {
      SCOPED_TRACE(fmt::format("{} reserve {}", c.file.string(), static_cast<int>(reserve)));
      fs::remove_all(home_);
      fs::remove_all(data_);
      // Gemini CLI's own settings name a way to sign in as long as the one apply writes.
      const std::string content =
          filled(c.file, c.file == gemini_settings() ? R"({"theme": "GitHub"})" : c.content, 4090);
      write(c.file, content);
      const fs::path other = home_ / "dotfiles" / c.file.filename();
      fs::create_directories(other.parent_path());
      fs::create_hard_link(c.file, other);
      {
        FullDisk disk(0, reserve);
        agents::ScopedDisk on(disk);
        auto applied = apply(c.tool);
        ASSERT_FALSE(applied.ok());
        const std::string& refused = applied.message();
        EXPECT_TRUE(refused.starts_with(fmt::format("写不了 {}:", c.file.string()))) << refused;
        // Gemini CLI's ".env" went in first, and stays: the message says which file changed.
        const std::string said =
            c.file == gemini_settings()
                ? fmt::format(
                      ",没有做任何改动。{} 已经写入网关的地址和密钥,settings.json "
                      "却没有改成:Gemini CLI 还不会走网关,可以再点「写入配置」,或点「还原」",
                      gemini_env().string())
                : std::string(",没有做任何改动");
        EXPECT_TRUE(refused.ends_with(said)) << refused;
        EXPECT_NE(refused.find(std::system_category().message(ENOSPC)), std::string::npos)
            << refused;
      }
      EXPECT_EQ(read(other), content);
      EXPECT_EQ(fs::hard_link_count(other), 2u);
      ASSERT_TRUE(apply(c.tool).ok());
      EXPECT_TRUE(status(c.tool).connected);
      EXPECT_TRUE(fs::equivalent(other, c.file));
      ASSERT_TRUE(restore(c.tool).ok());
      EXPECT_EQ(read(other), content);
    }
  }

  fs::remove_all(home_);
  fs::remove_all(data_);
  write(claude_file(), fixture("settings.json"));
  FullDisk disk(0);
  agents::ScopedDisk on(disk);
  ASSERT_TRUE(apply(Tool::claude_code).ok());
  EXPECT_EQ(disk.reservations(), 0);
}

// Restore puts back a file longer than what is there: on a full disk it is refused, or undone,
// and its record stays until the file holds what restore meant it to. The message says what became
// of the file.
TEST_F(Agents, RestoreKeepsItsRecordUntilTheFileIsRight) {
  const std::string long_value(9000, 'k');
  struct Case {
    Tool tool;
    fs::path file;
    std::string original;  // longer than what apply writes over it
  };
  const Case agents_cases[] = {
      {Tool::opencode, opencode_file(),
       fmt::format(R"({{"provider": {{"zirozuru": {{"name": "{}"}}}}}})", long_value)},
      {Tool::claude_code, claude_file(),
       fmt::format(R"({{"env": {{"ANTHROPIC_AUTH_TOKEN": "{}"}}}})", long_value)},
      {Tool::gemini, gemini_env(), fmt::format("GEMINI_API_KEY={}\n", long_value)},
  };
  struct Disk {
    const char* what;
    FullDisk::Reserve reserve;
    bool silent;
    std::string_view said;  // how the message ends
    bool file_kept;         // the file holds what apply wrote
  };
  const Disk disks[] = {
      {"full", FullDisk::Reserve::holds, false, ",没有做任何改动", true},
      {"full, no reservation", FullDisk::Reserve::unsupported, false, ",没有做任何改动", true},
      {"full, blocks shared until written", FullDisk::Reserve::pretends, false,
       ",文件已放回原来的内容", true},
      // The write, and the old bytes put back, both fail: the file, read back, is as it was.
      {"full, copy on write", FullDisk::Reserve::copy_on_write, false, ",没有做任何改动", true},
      {"full and silent about it", FullDisk::Reserve::pretends, true,
       ",文件已被改动,内容可能不完整,请检查它", false},
  };
  for (const Case& c : agents_cases) {
    for (const Disk& d : disks) {
      SCOPED_TRACE(fmt::format("{}: {}", c.file.string(), d.what));
      fs::remove_all(home_);
      fs::remove_all(data_);
      write(c.file, c.original);
      const fs::path other = home_ / "dotfiles" / c.file.filename();
      fs::create_directories(other.parent_path());
      fs::create_hard_link(c.file, other);
      ASSERT_TRUE(apply(c.tool).ok());
      const std::string applied = read(other);
      ASSERT_LT(applied.size(), FullDisk::kBlock);
      {
        FullDisk disk(0, d.reserve, d.silent);
        agents::ScopedDisk on(disk);
        auto restored = restore(c.tool);
        ASSERT_FALSE(restored.ok());
        const std::string& refused = restored.message();
        EXPECT_TRUE(refused.starts_with(fmt::format("写不了 {}:", c.file.string()))) << refused;
        EXPECT_TRUE(refused.ends_with(d.said)) << refused;
      }
      EXPECT_TRUE(status(c.tool).can_restore);
      if (!d.file_kept) continue;
      EXPECT_EQ(read(other), applied);
      ASSERT_TRUE(restore(c.tool).ok());
      EXPECT_EQ(read(other), c.original);
      EXPECT_EQ(fs::hard_link_count(other), 2u);
      EXPECT_FALSE(status(c.tool).can_restore);
    }
  }
}

// Gemini CLI's two files are written one after the other. When the second cannot be, the message
// says which file changed and which did not, and the row does not say the CLI uses the gateway:
// it still signs in as settings.json says. A restore that stops between them says so too, and
// keeps its record.
TEST_F(Agents, GeminiHalfWrittenPairIsToldAsSuch) {
  const std::string env_before = "A=1\n";
  const std::string settings_before =
      R"({"security": {"auth": {"selectedType": "oauth-personal"}}})";
  write(gemini_env(), env_before);
  write(gemini_settings(), settings_before);
  // Rewritten in place, on a full copy-on-write disk: ".env", replaced whole, still goes in.
  fs::create_directories(home_ / "dotfiles");
  fs::create_hard_link(gemini_settings(), home_ / "dotfiles" / "settings.json");
  {
    FullDisk disk(0, FullDisk::Reserve::copy_on_write);
    agents::ScopedDisk on(disk);
    EXPECT_EQ(apply(Tool::gemini).message(),
              fmt::format("写不了 {0}:写入 {0} 失败:{1},没有做任何改动。{2} "
                          "已经写入网关的地址和密钥,settings.json 却没有改成:Gemini CLI "
                          "还不会走网关,可以再点「写入配置」,或点「还原」",
                          gemini_settings().string(), std::system_category().message(ENOSPC),
                          gemini_env().string()));
  }
  EXPECT_EQ(agents::env_get(read(gemini_env()), "GOOGLE_GEMINI_BASE_URL"),
            agents::gateway_address(agents_test::kPort));
  EXPECT_EQ(read(gemini_settings()), settings_before);
  EXPECT_EQ(status(Tool::gemini),
            (agents::Status{gemini_env().string(), true, false, true,
                            fmt::format("{} 里的登录方式是 oauth-personal;Gemini CLI 要用 "
                                        "gemini-api-key 登录才会走网关",
                                        gemini_settings().string())}));
  ASSERT_TRUE(restore(Tool::gemini).ok());
  EXPECT_EQ(read(gemini_env()), env_before);
  EXPECT_EQ(read(gemini_settings()), settings_before);

  // The other way round: ".env" (kept in a dotfiles folder) is put back, settings.json, which
  // apply made, cannot be deleted from its folder.
  fs::remove_all(home_);
  fs::remove_all(data_);
  const fs::path kept = home_ / "dotfiles" / "gemini.env";
  write(kept, env_before);
  fs::create_directories(gemini_env().parent_path());
  fs::create_symlink(kept, gemini_env());
  ASSERT_TRUE(apply(Tool::gemini).ok());
  ASSERT_TRUE(status(Tool::gemini).connected);
  const std::string applied = read(gemini_settings());
  fs::permissions(gemini_env().parent_path(), static_cast<fs::perms>(0555));
  EXPECT_EQ(without_root_powers([&] { return restore(Tool::gemini).message(); }),
            fmt::format("删不掉 {}:{},没有做任何改动。{} 已经还原,settings.json 没有还原:"
                        "还原记录留着,可以再点「还原」",
                        gemini_settings().string(), std::system_category().message(EACCES),
                        gemini_env().string()));
  fs::permissions(gemini_env().parent_path(), static_cast<fs::perms>(0755));
  EXPECT_EQ(read(kept), env_before);
  EXPECT_EQ(read(gemini_settings()), applied);
  EXPECT_TRUE(status(Tool::gemini).can_restore);
  const auto again = restore(Tool::gemini);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(*again, "已还原 Gemini CLI 的配置");
  EXPECT_EQ(read(kept), env_before);
  EXPECT_FALSE(fs::exists(gemini_settings()));
  EXPECT_FALSE(status(Tool::gemini).can_restore);
}

// A file apply made goes on restore. When its folder will not let it go, restore says so, the file
// still points at the gateway and the record stays, so that restore is still offered.
TEST_F(Agents, RestoreThatCannotDeleteSaysSoAndKeepsItsRecord) {
  const struct {
    Tool tool;
    fs::path file;  // the first file restore deletes
  } cases[] = {{Tool::claude_code, claude_file()},
               {Tool::codex, codex_file()},
               {Tool::opencode, opencode_file()},
               {Tool::gemini, gemini_env()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    fs::remove_all(home_);
    fs::remove_all(data_);
    ASSERT_TRUE(apply(c.tool).ok());
    const std::string applied = read(c.file);
    const fs::path folder = c.file.parent_path();
    fs::permissions(folder, static_cast<fs::perms>(0555));
    EXPECT_EQ(without_root_powers([&] { return restore(c.tool).message(); }),
              fmt::format("删不掉 {}:{},没有做任何改动", c.file.string(),
                          std::system_category().message(EACCES)));
    fs::permissions(folder, static_cast<fs::perms>(0755));
    EXPECT_EQ(read(c.file), applied);
    const agents::Status after = status(c.tool);
    EXPECT_TRUE(after.connected);
    EXPECT_TRUE(after.can_restore);
    ASSERT_TRUE(restore(c.tool).ok());
    EXPECT_FALSE(fs::exists(c.file));
    EXPECT_FALSE(status(c.tool).can_restore);
  }
}

// A FIFO in the place of an agent's file would keep whoever opens it waiting for a writer: the
// status, apply and restore refuse it at once with the reason, and leave it as it is. (Should one
// of them wait after all, the guard plays the writer after a while and the test fails.)
TEST_F(Agents, AFifoInPlaceOfAnAgentFileIsRefusedWithoutWaiting) {
  for (const File& c : every_file()) {
    SCOPED_TRACE(c.file.string());
    fs::remove_all(home_);
    fs::remove_all(data_);
    const std::string reason = fmt::format("读不了 {}:不是普通文件", c.file.string());
    // Gemini CLI's settings.json is read once its ".env" points here.
    if (c.file == gemini_settings())
      write(gemini_env(),
            fmt::format("GOOGLE_GEMINI_BASE_URL={}\nGEMINI_API_KEY={}\n",
                        agents::gateway_address(agents_test::kPort), agents_test::kKey));
    test_support::make_fifo(c.file);
    test_support::PipeGuard guard({c.file});
    const agents::Status st = status(c.tool);
    EXPECT_FALSE(st.connected);
    EXPECT_TRUE(st.hint.starts_with(reason)) << st.hint;
    EXPECT_EQ(apply(c.tool).message(), reason);
    EXPECT_FALSE(fs::exists(data_)) << "no record for a refused apply";

    // A record from an apply to a regular file, then the FIFO again.
    fs::remove(c.file);
    write(c.file, c.content);
    ASSERT_TRUE(apply(c.tool).ok());
    fs::remove(c.file);
    test_support::make_fifo(c.file);
    EXPECT_EQ(restore(c.tool).message(), reason);
    EXPECT_TRUE(status(c.tool).can_restore);
    EXPECT_TRUE(fs::is_fifo(c.file));
    EXPECT_FALSE(guard.released()) << "something waited on the FIFO";
  }
}

}  // namespace
