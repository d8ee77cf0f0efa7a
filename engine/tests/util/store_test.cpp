#include "util/store.hpp"

#include "common/log.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// The kernel's limit on a file's size, lowered for as long as it lives: a write past it fails
// with EFBIG (its signal ignored meanwhile).
class SmallFileLimit {
 public:
  explicit SmallFileLimit(rlim_t bytes) : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
    ok_ = getrlimit(RLIMIT_FSIZE, &old_) == 0;
    rlimit small = old_;
    small.rlim_cur = bytes;
    ok_ = ok_ && setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~SmallFileLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, handler_);
  }
  SmallFileLimit(const SmallFileLimit&) = delete;
  SmallFileLimit& operator=(const SmallFileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  void (*handler_)(int);
  rlimit old_{};
  bool ok_ = false;
};

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in a folder, sorted; the temporary files show up as "*.tmp??????".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWrite, CreatesFoldersAndWritesPrivateFilesOwnerOnly) {
  TempDir tmp;
  Umask mask(022);
  const fs::path target = tmp.path() / "data" / "deeper" / "config.json";
  ASSERT_TRUE(util::atomic_write(target, "{\n  \"v\": 1\n}", true).ok());
  EXPECT_EQ(slurp(target), "{\n  \"v\": 1\n}");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});

  // Replacing keeps exactly the new bytes, and still no temporary file.
  ASSERT_TRUE(util::atomic_write(target, "x", true).ok());
  EXPECT_EQ(slurp(target), "x");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, ModeFollowsThePrivateFlagWhateverTheUmask) {
  TempDir tmp;
  {
    Umask mask(022);
    ASSERT_TRUE(util::atomic_write(tmp.path() / "catalog.json", "{}", false).ok());
    EXPECT_EQ(mode_of(tmp.path() / "catalog.json"), 0644u);
  }
  {
    // A mask that even takes the owner's bits: a private file is still exactly 0600.
    Umask mask(0277);
    ASSERT_TRUE(util::atomic_write(tmp.path() / "keys.json", "{}", true).ok());
    EXPECT_EQ(mode_of(tmp.path() / "keys.json"), 0600u);
  }
  {
    Umask mask(0);
    ASSERT_TRUE(util::atomic_write(tmp.path() / "usage.json", "{}", true).ok());
    EXPECT_EQ(mode_of(tmp.path() / "usage.json"), 0600u);
  }
}

// Rewriting a file another program owns keeps exactly the access its owner gave it.
TEST(AtomicWrite, ExplicitModeIsExactWhateverTheUmask) {
  TempDir tmp;
  const std::pair<mode_t, unsigned> cases[] = {
      {022, 0640}, {077, 0644}, {0277, 0604}, {0, 0600}, {022, 0100755}};
  int n = 0;
  for (const auto& [umask, mode] : cases) {
    Umask mask(umask);
    const fs::path target = tmp.path() / ("f" + std::to_string(n++));
    ASSERT_TRUE(util::atomic_write_mode(target, "x", mode).ok());
    EXPECT_EQ(slurp(target), "x");
    EXPECT_EQ(mode_of(target), mode & 0777) << std::oct << mode;
  }
}

TEST(AtomicWrite, TemporaryFileIsNeverReadableByOthers) {
  // Watch the folder and look at every temporary file the moment it appears: one created with the
  // default mode and narrowed afterwards would be seen with group and other bits.
  TempDir tmp;
  Umask mask(022);
  int in = inotify_init1(IN_NONBLOCK);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, tmp.path().c_str(), IN_CREATE), 0);

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> wide{0};
  std::atomic<int> misnamed{0};
  // The target's name with "tmp" and six characters of the lower-case alphabet.
  const std::regex temp_name("config\\.tmp[0-9a-z]{6}");
  std::thread watcher([&] {
    alignas(inotify_event) char buf[4096];
    while (!done.load()) {
      ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::yield();
        continue;
      }
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        std::string name = ev->len ? ev->name : "";
        if (name.find(".tmp") != std::string::npos) {
          // Looked at before the name is checked: the file lives only until its rename.
          struct stat st {};
          if (::stat((tmp.path() / name).c_str(), &st) == 0) {
            ++seen;
            if (st.st_mode & 077) ++wide;
          }
          if (!std::regex_match(name, temp_name)) ++misnamed;
        }
        p += sizeof(inotify_event) + ev->len;
      }
    }
  });
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 20 && seen.load() < 3; ++i)
    ASSERT_TRUE(util::atomic_write(tmp.path() / "config.json", big, true).ok());
  done = true;
  watcher.join();
  ::close(in);
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(wide.load(), 0);
  EXPECT_EQ(misnamed.load(), 0);
}

TEST(AtomicWrite, FailedRenameRemovesTheTemporaryFileAndLeavesTheTarget) {
  TempDir tmp;
  const fs::path target = tmp.path() / "config.json";
  fs::create_directory(target);
  put(target / "inside", "keep");
  auto st = util::atomic_write(target, "{}", true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("改名"), std::string::npos) << st.message();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(slurp(target / "inside"), "keep");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, FailedWriteRemovesTheTemporaryFileAndLeavesTheTarget) {
  // A file-size limit makes the write itself fail part-way (EFBIG instead of the signal).
  TempDir tmp;
  const fs::path target = tmp.path() / "usage.json";
  put(target, "old");
  common::Status st;
  {
    SmallFileLimit limit(4096);
    ASSERT_TRUE(limit.ok());
    st = util::atomic_write(target, std::string(100000, 'y'), true);
  }
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"usage.json"});
}

// The same file gets the new bytes, longer or shorter than the old: every name of it sees them and
// its mode stays. Only a regular file is rewritten: a link or a FIFO in its place is refused
// without following it or waiting for a reader.
TEST(RewriteInPlace, EveryNameSeesTheNewBytes) {
  TempDir tmp;
  const fs::path file = tmp.path() / "settings.json", other = tmp.path() / "dotfiles.json";
  put(file, "{\"a\": 1}");
  fs::permissions(file, static_cast<fs::perms>(0640));
  fs::create_hard_link(file, other);
  for (std::string_view bytes : {"{\"a\": 1, \"longer\": true}\n", "{}", ""}) {
    ASSERT_TRUE(util::rewrite_in_place(file, bytes).ok());
    EXPECT_EQ(slurp(other), bytes);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
    EXPECT_EQ(mode_of(other), 0640u);
  }
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"dotfiles.json", "settings.json"}));

  fs::create_symlink("settings.json", tmp.path() / "link.json");
  EXPECT_FALSE(util::rewrite_in_place(tmp.path() / "link.json", "x").ok());
  ASSERT_EQ(::mkfifo((tmp.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(util::rewrite_in_place(tmp.path() / "fifo", "x").ok());
  EXPECT_EQ(slurp(file), "");
}

// The text of `n` bytes that differs from any other such text at every place a partial write
// could show.
std::string varied_text(std::size_t n, char first) {
  std::string out(n, first);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

// A rewrite that needs more room than the disk has is refused before the file is touched (or, where
// the room could not be set aside beforehand, undone): every name of the file keeps its bytes.
TEST(RewriteInPlace, AFullDiskNeverLeavesTheFileCut) {
  using test_support::FullDisk;
  using Reserve = FullDisk::Reserve;
  struct Case {
    const char* what;
    std::size_t free;
    Reserve reserve;
    std::size_t before, after;  // sizes of the old and new text
    bool written;
    util::FileLeft left = util::FileLeft::untouched;
  };
  const Case cases[] = {
      {"room set aside first", 0, Reserve::holds, 3000, 10000, false},
      {"no reservation: the file grows first", 0, Reserve::unsupported, 3000, 10000, false},
      {"a reservation that holds nothing: put back", 0, Reserve::pretends, 3000, 10000, false,
       util::FileLeft::put_back},
      {"past a block boundary of a longer file", 4096, Reserve::unsupported, 6000, 20000, false},
      {"a shorter text needs no room", 0, Reserve::holds, 10000, 3000, true},
      {"a shorter text, no reservation", 0, Reserve::unsupported, 10000, 3000, true},
      {"enough room", 8192, Reserve::holds, 3000, 10000, true},
      {"enough room, no reservation", 8192, Reserve::unsupported, 3000, 10000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path file = tmp.path() / "settings.json", other = tmp.path() / "dotfiles.json";
    const std::string before = varied_text(c.before, 'a'), after = varied_text(c.after, 'A');
    put(file, before);
    fs::create_hard_link(file, other);
    FullDisk disk(c.free, c.reserve);
    auto st = util::rewrite_in_place(file, after, disk);
    EXPECT_EQ(st.ok(), c.written);
    if (!st.ok()) {
      EXPECT_EQ(st.error().left, c.left);
      EXPECT_NE(st.error().message.find(std::system_category().message(ENOSPC)), std::string::npos)
          << st.error().message;
    }
    EXPECT_EQ(slurp(other), c.written ? after : before);
    EXPECT_EQ(fs::hard_link_count(file), 2u);
  }
}

// The kernel's own limit on a file's size stops a write halfway, whatever room was set aside: the
// previous content goes back.
TEST(RewriteInPlace, AWriteStoppedHalfwayPutsTheOldBytesBack) {
  TempDir tmp;
  const fs::path file = tmp.path() / "settings.json", other = tmp.path() / "dotfiles.json";
  const std::string before = varied_text(100, 'a');
  put(file, before);
  fs::create_hard_link(file, other);
  auto st = [&] {
    SmallFileLimit limit(4096);
    EXPECT_TRUE(limit.ok());
    return util::rewrite_in_place(file, varied_text(10000, 'A'));
  }();
  ASSERT_FALSE(st.ok());
  // Refused by the reservation where the file system checks the limit there, else undone.
  EXPECT_NE(st.error().left, util::FileLeft::changed) << st.error().message;
  EXPECT_EQ(slurp(other), before);
}

TEST(AtomicWrite, UnwritableFolderIsReported) {
  TempDir tmp;
  put(tmp.path() / "file", "");
  // A path below a plain file: the folder cannot be created.
  auto st = util::atomic_write(tmp.path() / "file" / "config.json", "{}", true);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("创建文件夹"), std::string::npos) << st.message();
}

TEST(StoreNames, SetAsideReplacesTheExtension) {
  EXPECT_EQ(util::set_aside_path("/d/config.json"), fs::path("/d/config.bad"));
  EXPECT_EQ(util::set_aside_path("/d/codex-previous.json"), fs::path("/d/codex-previous.bad"));
  EXPECT_EQ(util::set_aside_path("/d/requests"), fs::path("/d/requests.bad"));
}

// Load tests read a tiny record: the text "1" or "2" is a number, anything else does not parse.
common::Result<int> parse_digit(std::string_view text) {
  if (text == "1" || text == "2") return text[0] - '0';
  return common::err(text.empty() ? "EOF while parsing a value at line 1 column 0"
                                  : "expected value at line 1 column 1");
}

class LoadJson : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    sink_->set_pattern("%l %n %v");
    common::logger_for("zirozuru_engine::util")->sinks().push_back(sink_);
  }
  void TearDown() override {
    auto& sinks = common::logger_for("zirozuru_engine::util")->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

  std::ostringstream log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  TempDir tmp_{"zz-store"};
};

TEST_F(LoadJson, ReadsAParsableFile) {
  put(tmp_.path() / "keys.json", "2");
  auto r = util::load_json<int>(tmp_.path() / "keys.json", parse_digit);
  EXPECT_EQ(r.state, util::LoadState::loaded);
  ASSERT_TRUE(r.record.has_value());
  EXPECT_EQ(*r.record, 2);
  EXPECT_TRUE(log_.str().empty());
}

TEST_F(LoadJson, EmptyFileIsSetAsideWithAWarning) {
  const fs::path file = tmp_.path() / "usage.json";
  put(file, "");
  auto r = util::load_json<int>(file, parse_digit);
  EXPECT_EQ(r.state, util::LoadState::set_aside);
  EXPECT_FALSE(r.record.has_value());
  EXPECT_TRUE(r.may_overwrite());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(tmp_.path() / "usage.bad"));
  EXPECT_EQ(log_.str(),
            "warning zirozuru_engine::util " + file.string() +
                " 读不出来,已备份为 .bad: EOF while parsing a value at line 1 column 0\n");
}

TEST_F(LoadJson, MissingFileGivesNothingQuietly) {
  auto r = util::load_json<int>(tmp_.path() / "usage.json", parse_digit);
  EXPECT_EQ(r.state, util::LoadState::missing);
  EXPECT_FALSE(r.record.has_value());
  EXPECT_TRUE(r.may_overwrite());
  EXPECT_TRUE(log_.str().empty());
  EXPECT_TRUE(names_in(tmp_.path()).empty());
}

TEST_F(LoadJson, ANewBadFileReplacesTheOldSetAsideCopy) {
  put(tmp_.path() / "config.bad", "older");
  put(tmp_.path() / "config.json", "newer");
  auto r = util::load_json<int>(tmp_.path() / "config.json", parse_digit);
  EXPECT_EQ(r.state, util::LoadState::set_aside);
  EXPECT_EQ(slurp(tmp_.path() / "config.bad"), "newer");
  EXPECT_EQ(names_in(tmp_.path()), std::vector<std::string>{"config.bad"});
}

TEST_F(LoadJson, UnreadableFileIsReportedAndLeftAlone) {
  // A folder where the file should be fails the read even for root.
  fs::create_directory(tmp_.path() / "config.json");
  auto r = util::load_json<int>(tmp_.path() / "config.json", parse_digit);
  EXPECT_EQ(r.state, util::LoadState::unreadable);
  EXPECT_FALSE(r.may_overwrite());
  EXPECT_FALSE(r.detail.empty());
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "config.json"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "config.bad"));
  EXPECT_TRUE(log_.str().empty());

  // Permission bits only stop a process that is not root.
  if (::geteuid() != 0) {
    const fs::path file = tmp_.path() / "usage.json";
    put(file, "garbage");
    fs::permissions(file, fs::perms::none);
    auto u = util::load_json<int>(file, parse_digit);
    EXPECT_EQ(u.state, util::LoadState::unreadable);
    EXPECT_FALSE(u.may_overwrite());
    EXPECT_FALSE(fs::exists(tmp_.path() / "usage.bad"));
    fs::permissions(file, fs::perms::owner_read);
    EXPECT_EQ(slurp(file), "garbage");
  }
}

TEST_F(LoadJson, AFileThatCannotBeSetAsideIsNeverReplaced) {
  // A folder already holding the set-aside name makes the rename fail, whoever runs the test.
  const fs::path file = tmp_.path() / "config.json";
  put(file, "garbage");
  fs::create_directory(tmp_.path() / "config.bad");
  auto r = util::load_json<int>(file, parse_digit);
  EXPECT_EQ(r.state, util::LoadState::unreadable);
  EXPECT_FALSE(r.may_overwrite());
  EXPECT_FALSE(r.record.has_value());
  EXPECT_NE(r.detail.find("config.bad"), std::string::npos) << r.detail;
  EXPECT_EQ(slurp(file), "garbage");
  EXPECT_TRUE(fs::is_directory(tmp_.path() / "config.bad"));
  // The log says the rename failed, not that the file was backed up.
  const std::string log = log_.str();
  EXPECT_EQ(log.find("已备份"), std::string::npos) << log;
  EXPECT_NE(log.find("失败"), std::string::npos) << log;
  EXPECT_NE(log.find("expected value at line 1 column 1"), std::string::npos) << log;
}

// Opening must not wait for a writer, and reading must not run without end: anything but a
// regular file, and a file over the limit, is unreadable at once and left where it is.
TEST_F(LoadJson, OnlyRegularFilesWithinTheLimitAreRead) {
  const fs::path fifo = tmp_.path() / "config.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path zero = tmp_.path() / "usage.json";
  fs::create_symlink("/dev/zero", zero);
  const fs::path big = tmp_.path() / "keys.json";
  { std::ofstream out(big); }
  fs::resize_file(big, util::kMaxStateFileBytes + 1);  // sparse: no disk is used
  const fs::path at_limit = tmp_.path() / "replica.json";
  put(at_limit, "1");

  for (const fs::path& p : {fifo, zero, big}) {
    auto r = util::load_json<int>(p, parse_digit);
    EXPECT_EQ(r.state, util::LoadState::unreadable) << p;
    EXPECT_FALSE(r.may_overwrite()) << p;
    EXPECT_FALSE(r.detail.empty()) << p;
    EXPECT_FALSE(fs::exists(util::set_aside_path(p))) << p;
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_symlink(zero));
  EXPECT_EQ(fs::file_size(big), util::kMaxStateFileBytes + 1);
  EXPECT_EQ(util::load_json<int>(at_limit, parse_digit).state, util::LoadState::loaded);
}

// Whether anything opened what `path` names while `act` ran: an open queues its event before it
// returns, and looking at an entry queues none.
bool opened_during(const fs::path& path, const std::function<void()>& act) {
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(in, 0);
  EXPECT_GE(inotify_add_watch(in, path.c_str(), IN_OPEN), 0) << path;
  act();
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(in, buf, sizeof buf);
  ::close(in);
  return n > 0;
}

// Anything but a regular file is told by its directory entry, or by the entry a link names, and
// never opened: opening a FIFO would wake its writer, a socket refuses with an error of its own.
// Both readers say the same of every such entry.
TEST(ReadFile, OnlyARegularFileIsOpened) {
  TempDir tmp{"zz-read"};
  const fs::path dir = tmp.path();
  std::ofstream(dir / "regular") << "text";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string socket_path = (dir / "socket").string();
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  for (const char* to : {"regular", "fifo", "socket"})
    fs::create_symlink(to, dir / (std::string("link-to-") + to));
  fs::create_symlink("/dev/null", dir / "link-to-device");
  fs::create_symlink("missing", dir / "dangling");

  const struct {
    const char* name;
    int error;          // of read_file
    bool watch = true;  // a device is opened by others all the time
  } cases[] = {
      {"regular", 0},
      {"link-to-regular", 0},
      {"fifo", util::kNotRegular},
      {"link-to-fifo", util::kNotRegular},
      {"socket", util::kNotRegular},
      {"link-to-socket", util::kNotRegular},
      {"link-to-device", util::kNotRegular, false},
      {"folder", util::kNotRegular},
      {"dangling", ENOENT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    util::FileRead file;
    util::FileBytes state;
    auto read = [&] {
      file = util::read_file(path);
      state = util::read_state_file(path);
    };
    if (c.watch)
      EXPECT_EQ(opened_during(path, read), c.error == 0);
    else
      read();
    EXPECT_EQ(file.error, c.error);
    if (c.error == 0) {
      EXPECT_EQ(file.bytes, "text");
      EXPECT_EQ(state.state, util::LoadState::loaded);
      EXPECT_EQ(state.bytes, "text");
    } else if (c.error == util::kNotRegular) {
      EXPECT_EQ(file.reason(), "不是普通文件");
      EXPECT_EQ(state.state, util::LoadState::unreadable);
      EXPECT_EQ(state.detail, "读取 " + path.string() + " 失败:不是普通文件");
    } else {
      EXPECT_EQ(state.state, util::LoadState::missing);
    }
  }
  ::close(listener);
}

TEST_F(LoadJson, SaveJsonWritesThePrettyTextAtomically) {
  const fs::path file = tmp_.path() / "new" / "keys.json";
  Umask mask(022);
  ASSERT_TRUE(util::save_json(file, 7, true, [](std::string& out, int v) {
                out += "{\n  \"n\": " + std::to_string(v) + "\n}";
              }).ok());
  EXPECT_EQ(slurp(file), "{\n  \"n\": 7\n}");
  EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
