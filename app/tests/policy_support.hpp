#pragma once

// What the route form, privacy and rewrite page tests share: providers to route to, what the
// page on top shows (its texts in reading order, its red notice), selects picked as a user would.

#include "page_support.hpp"

#include <QComboBox>
#include <QLabel>
#include <QRegularExpression>

#include <algorithm>

namespace zirozuru::testing {

// A saved provider with these models; its id.
inline std::string add_provider(const std::string& name, std::vector<std::string> models) {
  model::Provider p;
  p.name = name;
  p.base_url = "http://127.0.0.1:9";
  p.api_keys = {"sk-test-key"};
  for (auto& m : models) {
    model::ModelCfg cfg;
    cfg.id = std::move(m);
    p.models.push_back(std::move(cfg));
  }
  auto id = zirozuru::app_engine().save_provider(p);
  EXPECT_TRUE(id) << id.message();
  return id ? *id : std::string();
}

struct PolicyPageTest : PageTest {
  // The visible labels of the page on top, top to bottom.
  QStringList texts() const {
    QList<QLabel*> labels;
    for (QLabel* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && !l->text().isEmpty()) labels << l;
    std::stable_sort(labels.begin(), labels.end(), [this](QLabel* a, QLabel* b) {
      const QPoint pa = a->mapTo(top(), QPoint(0, 0)), pb = b->mapTo(top(), QPoint(0, 0));
      return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
    QStringList out;
    for (QLabel* l : labels) out << l->text();
    return out;
  }
  bool shows(const QString& text) const { return texts().contains(text); }

  // The texts of the visible notices of a tone (the red one unless told).
  QStringList notices(zirozuru_ui::kit::Tone tone = zirozuru_ui::kit::Tone::danger) const {
    QStringList out;
    for (QLabel* l : top()->findChildren<QLabel*>())
      if (l->isVisibleTo(top()) && l->property("zz").toString() == QLatin1String("notice") &&
          l->property("tone").toString() == QLatin1String(zirozuru_ui::kit::tone_key(tone)))
        out << l->text();
    return out;
  }

  // Picks the option at `index` of a select, as a user would.
  void choose(const QString& id, int index) const {
    auto* box = find<QComboBox>(id);
    ASSERT_NE(box, nullptr) << id.toStdString();
    box->setCurrentIndex(index);
    zirozuru_ui::qt_test::settle();
  }

  // Sets a field's text at once (keyClicks types ASCII only).
  void put(const QString& id, const QString& text) const {
    QWidget* w = find(id);
    ASSERT_NE(w, nullptr) << id.toStdString();
    if (auto* line = qobject_cast<QLineEdit*>(w))
      line->setText(text);
    else if (auto* edit = qobject_cast<QPlainTextEdit*>(w))
      edit->setPlainText(text);
    zirozuru_ui::qt_test::settle();
  }

  bool enabled(const QString& id) const {
    QWidget* w = find(id);
    return w != nullptr && w->isEnabled();
  }
};

}  // namespace zirozuru::testing
