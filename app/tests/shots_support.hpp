#pragma once

// Runs the screenshot tool the way `./zz shots` does and reads what it drew, for the tests that
// check scenes. The tool's path comes from ZZ_SHOTS_TOOL, defined by the test's target.

#include <QImage>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace zirozuru::testing {

// Draws into `out` with `args` besides "--out", and with `tmp` as the run's temporary folder when
// given; a tool that fails or hangs fails the test (call it under ASSERT_NO_FATAL_FAILURE).
inline void run_shots_tool(const std::filesystem::path& out, const QStringList& args,
                           const std::filesystem::path& tmp = {}) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  if (!tmp.empty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(tmp.string()));
    p.setProcessEnvironment(env);
  }
  p.start(QString::fromUtf8(ZZ_SHOTS_TOOL),
          QStringList{QStringLiteral("--out"), QString::fromStdString(out.string())} + args);
  ASSERT_TRUE(p.waitForFinished(600000));
  ASSERT_EQ(p.exitCode(), 0);
}

// The picture of `scene` in one theme, null when the tool did not draw it.
inline QImage shot(const std::filesystem::path& out, std::string_view scene, bool dark) {
  const std::string file = std::string(scene) + (dark ? "-dark.png" : "-light.png");
  return QImage(QString::fromStdString((out / file).string()));
}

}  // namespace zirozuru::testing
