#pragma once

// Which widgets a step made or destroyed: taken before the step, asked after it. A render that
// updates in place does neither.
//
//   Census census;
//   pulse();
//   EXPECT_EQ(census.created(), 0);
//   EXPECT_EQ(census.destroyed(), 0);

#include <QApplication>
#include <QPointer>
#include <QSet>
#include <QWidget>

#include <vector>

namespace zirozuru::testing {

class Census {
 public:
  Census() {
    for (QWidget* w : QApplication::allWidgets()) {
      before_.insert(w);
      alive_.emplace_back(w);
    }
  }

  // Widgets alive now that were not before.
  int created() const {
    int n = 0;
    for (QWidget* w : QApplication::allWidgets())
      if (!before_.contains(w)) ++n;
    return n;
  }
  // Widgets of before that are gone (a discarded row goes once deferred deletes have run).
  int destroyed() const {
    int n = 0;
    for (const auto& w : alive_)
      if (w.isNull()) ++n;
    return n;
  }

 private:
  QSet<QWidget*> before_;
  std::vector<QPointer<QWidget>> alive_;
};

}  // namespace zirozuru::testing
