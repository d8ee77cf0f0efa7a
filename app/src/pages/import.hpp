#pragma once

// The import page: providers already configured in the coding agents on this computer, each taken
// over as a provider with one click (then its form opens for a look at the models). The list is
// read again whenever the number of configured providers changed, so the "已添加" marks follow
// the configuration. It never writes the agents' files.
//
// Thread safety: UI thread only.

#include "agents/import.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace zirozuru::pages::import {

// The address a candidate shows: its own, or the official one of its kind when it has none.
std::string shown_base(const agents::Candidate& c);
// "{n} 个模型:{first four joined with 、}", or the line for a candidate without models.
std::string models_hint(const std::vector<std::string>& models);

class ImportPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  ImportPage(shell::Nav nav, QWidget* window);
  using Page::add;

  void reload();
  // Takes candidate `index` over; an index outside the list does nothing.
  void add(std::size_t index);
  void refresh();

 private:
  shell::Nav nav_;
  QPointer<QWidget> window_;
  std::vector<std::pair<agents::Candidate, bool>> candidates_;  // (candidate, known)
  std::size_t provider_count_ = 0;
  QWidget* list_ = nullptr;
};

}  // namespace zirozuru::pages::import
