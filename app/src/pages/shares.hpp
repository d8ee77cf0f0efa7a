#pragma once

// The shares tab (tab 3): the access codes of the signed-in account with their state, quota use,
// devices, expiry and last use; creates a code, refreshes the list, opens a code's detail. It
// keeps nothing of the list but what it shows: each render reads the account and the engine's
// cached codes and updates the cards in place, one card per code, on every Pulse.
//
// Thread safety: UI thread only.

#include "kit/update.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class QLabel;
class QProgressBar;
class QPushButton;

namespace zirozuru::pages::shares {

class SharesPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  SharesPage(shell::Nav nav, QWidget* window);

  // Brings what is shown to the account and the engine's cached list.
  void render();
  // Asks the engine for a fresh list; a failure shows as a toast.
  void refresh();

 private:
  // What one code's card shows.
  struct Card {
    std::string name;
    std::string state;
    zirozuru_ui::kit::Tone tone = zirozuru_ui::kit::Tone::muted;
    bool readable = true;
    std::string note;
    std::string quota;
    bool metered = false;
    double used = 0;
    std::string seen;
    friend bool operator==(const Card&, const Card&) = default;
  };
  using Cards = zirozuru_ui::kit::Keyed<std::string, Card>;

  // The widgets of one card that a render sets.
  struct Parts {
    QWidget* card = nullptr;
    QLabel* name = nullptr;
    QLabel* state = nullptr;
    QWidget* unreadable = nullptr;
    QLabel* note = nullptr;
    QLabel* quota = nullptr;
    QProgressBar* bar = nullptr;
    QLabel* seen = nullptr;
    QPushButton* open = nullptr;
  };

  QWidget* make_card(const std::string& id, const Card& card, std::size_t position);
  void update_card(const std::string& id, const Card& card, std::size_t position);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  // From the click to the reply: the engine's own flag reaches the page only with a later Pulse.
  bool refreshing_ = false;
  QWidget* login_ = nullptr;
  QWidget* list_ = nullptr;
  QPushButton* again_ = nullptr;
  QLabel* error_ = nullptr;
  QWidget* none_ = nullptr;     // signed in, the list read, no code
  QWidget* loading_ = nullptr;  // signed in, the list not read yet
  std::unique_ptr<Cards> cards_;
  std::map<std::string, Parts> parts_;
};

}  // namespace zirozuru::pages::shares
