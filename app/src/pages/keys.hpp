#pragma once

// The access keys page (a sub-page): every key issued to other devices and tools with its state,
// its usage in the current limit period, its quota bars, models and expiry; switches a key on or
// off, copies it, opens the key form. Each render reads the keys from the engine, and it
// re-renders on every Pulse, updating one card per key in place; a row's controls act on the key
// as that row shows it.
//
// Thread safety: UI thread only.

#include "kit/tones.hpp"
#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class QProgressBar;
class QPushButton;

namespace zirozuru_ui::kit {
class Label;
class Switch;
template <class Key, class Data>
class Keyed;
}  // namespace zirozuru_ui::kit

namespace zirozuru::pages::keys {

class KeysPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  KeysPage(shell::Nav nav, QWidget* window);
  ~KeysPage() override;

  // Re-reads the settings and the keys and updates the notice and the list.
  void refresh();

  // What one card shows; a card is touched only when this changes.
  struct Shown {
    model::ClientKey key;
    std::string status;
    zirozuru_ui::kit::Tone tone = zirozuru_ui::kit::Tone::success;
    std::string masked;
    std::string usage;
    std::optional<double> token_fill;
    std::string tokens;
    std::optional<double> cost_fill;
    std::string cost;
    std::optional<std::string> reset;
    std::string models;
    std::optional<std::string> expiry;
    friend bool operator==(const Shown&, const Shown&) = default;
  };

 private:
  struct Card;

  QWidget* make_card(const std::string& id);
  void show_card(const std::string& id, const Shown& shown, std::size_t index);
  void set_enabled(const std::string& id, bool on);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  QWidget* body_ = nullptr;
  QWidget* lan_ = nullptr;
  QWidget* empty_ = nullptr;
  std::unique_ptr<zirozuru_ui::kit::Keyed<std::string, Shown>> keys_;
  std::map<std::string, std::unique_ptr<Card>> cards_;
};

}  // namespace zirozuru::pages::keys
