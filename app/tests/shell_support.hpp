#pragma once

// A shell in a kit root, shown at a size, on the test executable's engine (gateway off), with the
// update check replaced by a counter.

#include "kit/feedback.hpp"
#include "qt_test.hpp"
#include "shell/shell.hpp"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>

#include <memory>

namespace zirozuru::testing {

inline int& update_checks() {
  static int n = 0;
  return n;
}

inline const std::filesystem::path& test_home() {
  static zirozuru_ui::qt_test::TempDir* dir =
      new zirozuru_ui::qt_test::TempDir;  // lives for the run
  return dir->path();
}

struct ShellWindow {
  explicit ShellWindow(QSize size = {1060, 740}) {
    zirozuru_ui::qt_test::start_engine_in(test_home());
    shell::Seams seams;
    seams.update_check = [](shell::Shell*, QWidget*) { ++update_checks(); };
    root = std::make_unique<zirozuru_ui::kit::Root>();
    shell = new shell::Shell(root.get(), std::move(seams));
    root->set_content(shell);
    zirozuru_ui::qt_test::show(root.get(), size);
  }

  shell::Nav nav() const { return shell::Nav(shell); }
  QWidget* top() const { return shell->page_on_screen(); }
  QString top_id() const { return top() != nullptr ? top()->objectName() : QString(); }
  // Types into the first text field of the page on top.
  void type(const QString& text) const {
    QWidget* field = nullptr;
    for (QWidget* w : top()->findChildren<QWidget*>())
      if ((qobject_cast<QLineEdit*>(w) != nullptr || qobject_cast<QPlainTextEdit*>(w) != nullptr) &&
          w->isVisibleTo(top())) {
        field = w;
        break;
      }
    ASSERT_NE(field, nullptr) << "no text field on " << top_id().toStdString();
    field->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(field))
      line->selectAll();
    else
      qobject_cast<QPlainTextEdit*>(field)->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
  }
  void resize(int width, int height = 740) const {
    root->resize(width, height);
    zirozuru_ui::qt_test::settle();
  }

  std::unique_ptr<zirozuru_ui::kit::Root> root;
  shell::Shell* shell = nullptr;
};

}  // namespace zirozuru::testing
