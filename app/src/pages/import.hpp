#pragma once

// The import page: providers already configured in the coding agents on this computer, each taken
// over as a provider with one click (then its form opens for a look at the models). The list is
// read again whenever the number of configured providers changed, so the "已添加" marks follow
// the configuration. It never writes the agents' files.
//
// The engine reads the agents' files on its own threads and answers through a pending reply; the
// list shows what the last answer held. Candidates are keyed rows: a render adds, moves and
// removes cards and leaves unchanged ones alone.
//
// Thread safety: UI thread only.

#include "common/result.hpp"
#include "engine/engine.hpp"
#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <compare>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QPushButton;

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

  // Asks the engine for the candidates again; the list follows when it answers.
  void reload();
  // Takes candidate `index` over; an index outside the list does nothing.
  void add(std::size_t index);
  void refresh();
  // Whether a read of the agents' files is on its way.
  bool loading() const { return loading_; }

 private:
  using Found = std::vector<std::pair<agents::Candidate, bool>>;  // (candidate, known)
  // A candidate across reads; `repeat` tells identical ones apart.
  struct Key {
    std::string name;
    std::string base;
    std::string api_key;
    std::size_t repeat = 0;
    friend auto operator<=>(const Key&, const Key&) = default;
  };
  struct Shown {
    agents::Candidate candidate;
    bool known = false;
    friend bool operator==(const Shown&, const Shown&) = default;
  };
  struct Card {
    zirozuru_ui::kit::Label* name = nullptr;
    zirozuru_ui::kit::Label* source = nullptr;
    zirozuru_ui::kit::Label* kind = nullptr;
    QWidget* known = nullptr;
    QPushButton* add = nullptr;
    zirozuru_ui::kit::Label* base = nullptr;
    zirozuru_ui::kit::Label* key = nullptr;
    zirozuru_ui::kit::Label* models = nullptr;
  };

  void on_candidates(common::Result<Found> result);
  QWidget* make_card(const Key& key, const Shown& shown, std::size_t position);
  void update_card(const Key& key, const Shown& shown, std::size_t position);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  Found candidates_;
  std::size_t provider_count_ = 0;
  bool loading_ = false;
  bool loaded_ = false;
  // A reload was asked for while one was on its way: read once more when it answers.
  bool again_ = false;
  QWidget* empty_ = nullptr;
  QWidget* cards_ = nullptr;
  std::optional<zirozuru_ui::kit::Keyed<Key, Shown>> rows_;
  std::map<Key, Card> parts_;
};

}  // namespace zirozuru::pages::import
