#pragma once

// The "我的" tab: one scrolling page of cards for the cloud account and its devices, the links to
// the feature pages, the gateway and advanced settings, the coding agents, backup, appearance and
// the about box with the event log. Each card is a class of its own under pages/me/ and carries
// out its own operations; the page builds them in order and renders them all.
//
// The page is made once with the shell and lives as long as it: typed text, loaded devices and
// running operations survive tab switches. Its text fields are made once; every render (each
// Pulse, each action, each reply) re-reads the engine and updates what is shown in place. The six
// settings fields are written from the engine only when one of those six engine values changed
// since they were last written, so unsaved typing survives unrelated re-renders.
//
// Slow operations (every cloud call, the update check, writing and restoring an agent's files,
// the login item) reply through link::await_reply; each has a busy flag of its own that keeps it
// from being started twice. Lists (devices, the event log) are keyed rows: a render adds, moves
// and removes rows and leaves unchanged ones alone. The agents' statuses are the engine's copy;
// a render reads no file.
//
// Thread safety: UI thread only.

#include "model/config.hpp"
#include "nav/nav.hpp"
#include "shell/shell.hpp"

#include <QPointer>

#include <cstdint>
#include <string>
#include <string_view>

namespace zirozuru::pages::me {

// The product's web site that "me-site" opens.
inline constexpr std::string_view kSite = "https://zirozuru.app";

class AccountCard;
class DevicesCard;
class DeleteCard;
class FeaturesCard;
class GatewayCard;
class ToolsCard;
class AdvancedCard;
class BackupCard;
class AppearanceCard;
class AboutCard;

class MePage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  MePage(shell::Nav nav, QWidget* window);

  // Re-reads the engine and shows it (the Pulse's observer, and after every action).
  void render();

  // Shows or hides the event log, as its button does.
  void toggle_events();

 private:
  // The six settings the text fields were last filled with.
  struct Loaded {
    std::string proxy;
    std::string fallback;
    std::uint64_t first_byte = 0;
    std::uint64_t idle = 0;
    std::uint32_t attempts = 0;
    std::uint16_t port = 0;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };
  static Loaded loaded_from(const model::Settings& s);
  void fill_fields();

  shell::Nav nav_;
  QPointer<QWidget> window_;

  Loaded loaded_;

  // The cards in the order the page shows them; children of the page.
  AccountCard* account_ = nullptr;
  DevicesCard* devices_ = nullptr;
  DeleteCard* delete_ = nullptr;
  FeaturesCard* features_ = nullptr;
  GatewayCard* gateway_ = nullptr;
  ToolsCard* tools_ = nullptr;
  AdvancedCard* advanced_ = nullptr;
  BackupCard* backup_ = nullptr;
  AppearanceCard* appearance_ = nullptr;
  AboutCard* about_ = nullptr;
};

}  // namespace zirozuru::pages::me
