#include "app_scenes.hpp"
#include "qt_test.hpp"
#include "shots_support.hpp"
#include "theme/theme.hpp"

#include <QFile>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;

// A listener on 127.0.0.1:port for as long as it lives, when the port is free.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (::bind(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                     ::listen(fd_, 1) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  int fd_;
};

TEST(ShellShots, EveryShellSceneInBothThemesAtItsSize) {
  qt_test::TempDir out;
  ASSERT_NO_FATAL_FAILURE(
      zirozuru::testing::run_shots_tool(out.path(), {u"--scene"_s, u"shell-*"_s}));
  const std::pair<const char*, QSize> scenes[] = {
      {"shell-wide", {1060, 740}},      {"shell-narrow", {400, 740}},
      {"shell-sub-narrow", {400, 740}}, {"shell-discard", {1060, 740}},
      {"shell-unsaved", {1060, 740}},   {"shell-unsaved-narrow", {400, 740}}};
  const auto accent = theme::app_accent();
  for (const auto& [name, size] : scenes) {
    for (bool dark : {false, true}) {
      SCOPED_TRACE(std::string(name) + (dark ? " dark" : " light"));
      const QImage image = zirozuru::testing::shot(out.path(), name, dark);
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), size);
      // Right of the rail, or above the bottom bar: the page's background, in the page's right
      // padding (left of the scroll bar of a page taller than the window).
      const QColor background =
          theme::to_qcolor(theme::build(dark, accent)[theme::Role::background]);
      const QColor seen = image.pixelColor(size.width() - 16, 300);
      EXPECT_LE(std::abs(seen.red() - background.red()) + std::abs(seen.blue() - background.blue()),
                4)
          << seen.name().toStdString();
    }
  }
}

// Pictures are checked in: an unchanged page must give the same bytes on every run, though its
// scene draws random keys and codes (on the window's thread and the engine's at once, while the
// saver names its temporary files), dates from the clock, paths under its home (a folder of the
// run's own under a temporary folder of another length each time), and starts the gateway on its
// usual port, which the first run finds taken. Nothing of a run stays in its temporary folder.
TEST(ShellShots, AnUnchangedSceneDrawsTheSameBytesOnEveryRun) {
  // The long-name scenes among them: their pages are taller than the window at one width and not
  // at another, where a scroll bar that timing decided would change the picture.
  const QStringList scenes{u"keys-page"_s,
                           u"me-signed-out"_s,
                           u"share-detail"_s,
                           u"privacy-page"_s,
                           u"overview-running"_s,
                           u"providers-long-names"_s,
                           u"routes-long-names"_s,
                           u"route-form-long-names"_s,
                           u"prices-long-names"_s,
                           u"overview-long-names"_s,
                           u"shares-long-names"_s,
                           u"share-form-long-names"_s,
                           u"share-detail-long-names"_s};
  qt_test::TempDir outs[2], tmp;
  const std::filesystem::path tmps[2] = {tmp.path() / "a",
                                         tmp.path() / "a-much-longer-name" / "and-one-more-level"};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(tmps[run].string());
    std::filesystem::create_directories(tmps[run]);
    // Taken where it is free; where another program holds it, it is taken in both runs.
    std::optional<PortHolder> held;
    if (run == 0) held.emplace(18800);
    QStringList args{u"--theme"_s, u"light"_s};
    for (const auto& s : scenes) args << u"--scene"_s << s;
    ASSERT_NO_FATAL_FAILURE(zirozuru::testing::run_shots_tool(outs[run].path(), args, tmps[run]));
    EXPECT_TRUE(std::filesystem::is_empty(tmps[run]));
  }
  for (const auto& s : scenes) {
    const std::string name = s.toStdString() + "-light.png";
    SCOPED_TRACE(name);
    const auto read = [&](const qt_test::TempDir& dir) {
      QFile f(QString::fromStdString((dir.path() / name).string()));
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      return f.readAll();
    };
    const QByteArray first = read(outs[0]);
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(first == read(outs[1]));
  }
}

// A scene's picture depends on that scene alone: not on the scenes drawn with it, nor on who runs
// the tool and how. The second run is another user's: a copy of the tool under another name (its
// window's thread would otherwise draw other keys), started from another folder with a relative
// output folder, with a home, agents' folders, Qt scale and font settings, a language and a proxy
// of its own, none of which may reach a picture.
TEST(ShellShots, ASceneDrawsTheSameAloneAsWithOthersWhoeverRunsIt) {
  namespace fs = std::filesystem;
  // The local key, drawn on the window's thread; the agents' files, under the scene's home.
  const QString scenes[] = {u"shell-wide"_s, u"me-signed-out"_s};
  qt_test::TempDir alone, tmp, other;
  for (const auto& s : scenes)
    ASSERT_NO_FATAL_FAILURE(zirozuru::testing::run_shots_tool(
        alone.path(), {u"--theme"_s, u"light"_s, u"--scene"_s, s}, tmp.path()));

  const fs::path tool = other.path() / "their-shots";
  std::error_code ec;
  fs::create_hard_link(ZZ_SHOTS_TOOL, tool, ec);
  if (ec) {
    ASSERT_TRUE(fs::copy_file(ZZ_SHOTS_TOOL, tool, ec)) << ec.message();
  }
  const fs::path home = other.path() / "home";
  fs::create_directories(home / ".codex");
  fs::create_directories(home / "opencode");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  const std::pair<QString, QString> theirs[] = {
      {u"HOME"_s, QString::fromStdString(home.string())},
      {u"XDG_CONFIG_HOME"_s, QString::fromStdString((home / "config").string())},
      {u"XDG_CACHE_HOME"_s, QString::fromStdString((home / "cache").string())},
      {u"CODEX_HOME"_s, QString::fromStdString((home / ".codex").string())},
      {u"OPENCODE_CONFIG_DIR"_s, QString::fromStdString((home / "opencode").string())},
      {u"QT_SCALE_FACTOR"_s, u"2"_s},
      {u"QT_FONT_DPI"_s, u"144"_s},
      {u"LANG"_s, u"de_DE.UTF-8"_s},
      {u"LC_ALL"_s, u"de_DE.UTF-8"_s},
      {u"http_proxy"_s, u"http://127.0.0.1:9"_s},
      {u"TMPDIR"_s, QString::fromStdString(tmp.path().string())}};
  for (const auto& [name, value] : theirs) env.insert(name, value);
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setProcessEnvironment(env);
  p.setWorkingDirectory(QString::fromStdString(other.path().string()));
  QStringList args{u"--out"_s, u"out"_s, u"--theme"_s, u"light"_s, u"--scene"_s, u"kit-bars"_s};
  for (const auto& s : scenes) args << u"--scene"_s << s;
  p.start(QString::fromStdString(tool.string()), args);
  ASSERT_TRUE(p.waitForFinished(600000));
  ASSERT_EQ(p.exitCode(), 0);

  for (const auto& s : scenes) {
    const std::string name = s.toStdString() + "-light.png";
    SCOPED_TRACE(name);
    const auto read = [&](const fs::path& file) {
      QFile f(QString::fromStdString(file.string()));
      EXPECT_TRUE(f.open(QIODevice::ReadOnly));
      return f.readAll();
    };
    const QByteArray first = read(alone.path() / name);
    EXPECT_FALSE(first.isEmpty());
    EXPECT_TRUE(first == read(other.path() / "out" / name));
  }
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
