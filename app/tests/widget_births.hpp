#pragma once

// Counts the widgets added anywhere in the application while it lives: a render that only
// updates what is on screen adds none, while one that rebuilds a list adds a widget for every
// part of every row.

#include <QApplication>
#include <QChildEvent>
#include <QEvent>
#include <QObject>

namespace zirozuru::testing {

class WidgetBirths : public QObject {
 public:
  WidgetBirths() { qApp->installEventFilter(this); }
  ~WidgetBirths() override { qApp->removeEventFilter(this); }
  WidgetBirths(const WidgetBirths&) = delete;
  WidgetBirths& operator=(const WidgetBirths&) = delete;

  int count() const { return count_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::ChildAdded &&
        static_cast<QChildEvent*>(event)->child()->isWidgetType())
      ++count_;
    return false;
  }

 private:
  int count_ = 0;
};

}  // namespace zirozuru::testing
