/*
 * Builds the cards once and brings them up to date from the engine's state. The cards share one
 * render callback, so an action in one of them refreshes what the others show too. Settings and
 * account are read once per render and handed down, which keeps the cards of one pass consistent
 * with each other.
 */
#include "pages/me.hpp"

#include "kit/blocks.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "pages/me/about.hpp"
#include "pages/me/account.hpp"
#include "pages/me/advanced.hpp"
#include "pages/me/appearance.hpp"
#include "pages/me/backup.hpp"
#include "pages/me/card.hpp"
#include "pages/me/deletion.hpp"
#include "pages/me/devices.hpp"
#include "pages/me/features.hpp"
#include "pages/me/gateway.hpp"
#include "pages/me/tools.hpp"

namespace zirozuru::pages::me {

// The values follow the declaration order of Loaded. Swapping the two strings or the two time-outs
// would still compile and fill the wrong fields.
MePage::Loaded MePage::loaded_from(const model::Settings& s) {
  return Loaded{s.upstream_proxy,           s.fallback_model, s.first_byte_timeout_secs,
                s.stream_idle_timeout_secs, s.max_attempts,   s.port};
}

MePage::MePage(shell::Nav nav, QWidget* window) : Page("me-page"), nav_(nav), window_(window) {
  zirozuru_ui::link::follow(this, [this] { render(); });
  loaded_ = loaded_from(zirozuru::app_engine().settings());

  const auto render_page = [this] { render(); };
  add(zirozuru_ui::kit::figure("我的"));
  // devices_ is still null here. The callback captures the page and reads the pointer when a
  // sign-in succeeds, by which time the devices card exists.
  account_ = new AccountCard(nav_, this, window, render_page, [this] {
    // The new account's devices load at the next render.
    devices_->forget();
  });
  add(account_->widget());
  devices_ = new DevicesCard(nav_, this, window, render_page);
  add(devices_->widget());
  delete_ = new DeleteCard(this, window, render_page);
  add(delete_->widget());
  features_ = new FeaturesCard(nav_, this, window, render_page);
  add(features_->widget());
  gateway_ = new GatewayCard(nav_, this, window, render_page);
  add(gateway_->widget());
  tools_ = new ToolsCard(this, window, render_page);
  add(tools_->widget());
  advanced_ = new AdvancedCard(this, window, render_page);
  add(advanced_->widget());
  backup_ = new BackupCard(this, window, render_page);
  add(backup_->widget());
  appearance_ = new AppearanceCard(this, window, render_page);
  add(appearance_->widget());
  about_ = new AboutCard(nav_, this, window, render_page);
  add(about_->widget());
  // Needed before the first render: loaded_ already holds the current settings, so render would
  // find no difference and leave the fields unfilled.
  fill_fields();
  render();
}

void MePage::fill_fields() {
  gateway_->fill(loaded_.port);
  advanced_->fill(loaded_.attempts, loaded_.first_byte, loaded_.idle, loaded_.proxy,
                  loaded_.fallback);
}

void MePage::render() {
  const model::Settings settings = zirozuru::app_engine().settings();
  if (const Loaded now = loaded_from(settings); now != loaded_) {
    // Stored first because fill_fields reads loaded_. A change of the port alone writes all six
    // fields again.
    loaded_ = now;
    fill_fields();
  }
  const engine::account::AccountView account = zirozuru::app_engine().account();
  account_->render(account);
  devices_->render(account);
  delete_->render(account);
  features_->render();
  gateway_->render(settings);
  tools_->render();
  appearance_->render(settings);
  about_->render();
}

void MePage::toggle_events() { about_->toggle_events(); }

}  // namespace zirozuru::pages::me
