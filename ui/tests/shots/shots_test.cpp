#include "shots.hpp"
#include "qt_test.hpp"
#include "theme/theme.hpp"

#include <QImage>
#include <QProcess>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

using namespace zirozuru_ui;
namespace fs = std::filesystem;

// The tool's exit status; with `tmp`, that is the temporary folder the run is given.
int run_tool(const QStringList& args, const fs::path& tmp = {}) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (!tmp.empty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"TMPDIR"_s, QString::fromStdString(tmp.string()));
    p.setProcessEnvironment(env);
  }
  p.start(QString::fromUtf8(ZZ_SHOTS_TOOL), args);
  if (!p.waitForFinished(600000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool near(QColor a, QColor b) {
  return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
         std::abs(a.blue() - b.blue()) <= 2;
}

TEST(Shots, EveryKitSceneInBothThemes) {
  qt_test::TempDir out;
  ASSERT_EQ(run_tool({u"--out"_s, QString::fromStdString(out.path().string())}), 0);
  shots::Registry registry;
  shots::register_kit_scenes(registry);
  const auto accent = theme::app_accent();
  for (const auto& scene : registry.scenes()) {
    for (bool dark : {false, true}) {
      const fs::path file = out.path() / (scene.name + (dark ? "-dark.png" : "-light.png"));
      SCOPED_TRACE(file.string());
      QImage image(QString::fromStdString(file.string()));
      ASSERT_FALSE(image.isNull());
      EXPECT_EQ(image.size(), scene.size);
      QColor background = theme::to_qcolor(theme::build(dark, accent)[theme::Role::background]);
      EXPECT_TRUE(near(image.pixelColor(2, 2), background))
          << image.pixelColor(2, 2).name().toStdString();
    }
  }
}

TEST(Shots, BadRequestsFail) {
  qt_test::TempDir out;
  EXPECT_NE(run_tool({u"--out"_s, QString::fromStdString(out.path().string()), u"--scene"_s,
                      u"no-such-*"_s}),
            0);
  EXPECT_NE(run_tool({u"--out"_s, u"/proc/zz-no-such-dir"_s, u"--scene"_s, u"kit-bars"_s}), 0);
  EXPECT_NE(run_tool({u"--scene"_s, u"kit-bars"_s}), 0);  // no --out
  EXPECT_NE(
      run_tool({u"--out"_s, QString::fromStdString(out.path().string()), u"--theme"_s, u"sepia"_s}),
      0);
  EXPECT_TRUE(fs::is_empty(out.path()));
}

// The folder the pages name as the scenes' home, as another user's run of an older tool left it:
// theirs, closed to everyone else. Made for the test's life where it is missing and this process
// may give it away (as root), on a CI machine only: elsewhere a run of an older tool by a user of
// the machine may be under way and need it. Otherwise left as it is.
class ForeignShotsFolder {
 public:
  ForeignShotsFolder() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr || std::string_view(ci) != "true" || ::geteuid() != 0 ||
        ::mkdir(kPath, 0700) != 0)
      return;
    made_ = true;
    EXPECT_EQ(::chown(kPath, 65534, 65534), 0) << std::strerror(errno);
  }
  ~ForeignShotsFolder() {
    if (made_) ::rmdir(kPath);
  }
  ForeignShotsFolder(const ForeignShotsFolder&) = delete;
  ForeignShotsFolder& operator=(const ForeignShotsFolder&) = delete;

 private:
  static constexpr const char* kPath = "/tmp/zirozuru-shots";
  bool made_ = false;
};

// Every run works in a private folder of its own under the temporary folder it is given, whoever
// ran the tool before on this machine, and takes it away when it ends.
TEST(Shots, AnyUserDrawsAndNothingOfTheRunStaysBehind) {
  ForeignShotsFolder foreign;
  qt_test::TempDir out, tmp;
  ASSERT_EQ(run_tool({u"--out"_s, QString::fromStdString(out.path().string()), u"--scene"_s,
                      u"kit-bars"_s},
                     tmp.path()),
            0);
  EXPECT_FALSE(
      QImage(QString::fromStdString((out.path() / "kit-bars-dark.png").string())).isNull());
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    left.push_back(entry.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
