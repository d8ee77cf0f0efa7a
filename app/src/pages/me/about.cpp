/*
 * Shows the version, the update check and the event log, and draws them from two flags. Checking
 * for an update and toggling the log change their flag and ask for a page render, which sets the
 * labels, the busy state and the log's visibility. An open log is rebuilt as a list of keys on
 * each render, and the keyed rows work out which lines are new.
 */
#include "pages/me/about.hpp"

#include "kit/controls.hpp"
#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"
#include "pages/me.hpp"
#include "pages/me_text.hpp"
#include "text/text.hpp"

#include <QPushButton>

#include <fmt/format.h>

#include <map>
#include <vector>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::me {

namespace kit = zirozuru_ui::kit;

AboutCard::AboutCard(shell::Nav nav, QWidget* page, QWidget* window, std::function<void()> render)
    : Card(page, window, std::move(render)), nav_(nav) {
  update_ = on_click(kit::button("me-update", "检查更新"), this, [this] { check_update(); });
  auto* site = on_click(kit::button("me-site", "打开官网"), this, [this] { open_site(); });
  events_ = on_click(kit::button("me-events", "查看日志"), this, [this] { toggle_events(); });
  event_log_ = named(kit::column(8), "me-event-log");
  // A key holds all that its line shows, so there is no data beside it and nothing to update in
  // place: a different entry is a different key and gets a new line.
  event_rows_.emplace(
      event_log_,
      [](const EventKey& key, const std::monostate&, std::size_t) { return event_line(key); },
      [](QWidget*, const EventKey&, const std::monostate&, std::size_t) {});
  widget_ = kit::card({kit::heading("关于"), kit::row("版本", kit::text(update::kCurrentVersion)),
                       kit::flow(8, {update_, site, events_}), event_log_});
}

void AboutCard::render() {
  kit::set_button(update_, checking_update_ ? "检查中…" : "检查更新");
  kit::set_busy(update_, checking_update_);
  kit::set_button(events_, show_events_ ? "收起日志" : "查看日志", true);
  kit::show_if(event_log_, show_events_);
  // A hidden log is neither read nor updated; it catches up when shown.
  if (!show_events_) return;
  std::vector<common::Event> events = zirozuru::app_engine().events();
  // Identical entries are told apart by how many like them came before, counted from the oldest,
  // so a new entry never changes the key of one already shown.
  std::map<EventKey, std::size_t> seen;
  std::vector<kit::Keyed<EventKey, std::monostate>::Item> rows(events.size());
  // Walks from the oldest entry at the end to the newest, writing each row to its own index so the
  // order stays. The test comes before the decrement, so index 0 is handled and an empty log runs
  // no step.
  for (std::size_t i = events.size(); i-- > 0;) {
    const auto& ev = events[i];
    EventKey key{
        .time = ev.time, .category = std::string(ev.category), .level = ev.level, .text = ev.text};
    // The lookup happens while repeat is still 0, so identical entries share one counter. Three
    // alike get 0, 1 and 2 from oldest to newest, and a fourth gets 3.
    key.repeat = seen[key]++;
    rows[i] = {std::move(key), {}};
  }
  // Cut only after numbering: entries past the first 100 still count, so a shown duplicate keeps
  // its number when an older twin drops out of view.
  if (rows.size() > 100) rows.resize(100);
  if (rows.empty()) rows.push_back({EventKey{.none = true}, {}});
  event_rows_->set(std::move(rows));
}

QWidget* AboutCard::event_line(const EventKey& ev) {
  if (ev.none) return kit::hint("还没有记录。");
  auto* line = kit::top_line(8, {kit::hint(zirozuru_ui::text::time_of_day(ev.time)),
                                 kit::badge(ev.category, event_tone(ev.level)),
                                 kit::grow(kit::shrinkable(kit::text(ev.text)))});
  line->setObjectName(u"me-event"_s);
  return line;
}

void AboutCard::check_update() {
  // A running updater takes over the whole check. No reply comes back here, so the busy flag stays
  // untouched.
  if (nav_.seams().updater_running()) {
    nav_.seams().check_for_updates();
    return;
  }
  checking_update_ = true;
  render_page();
  zirozuru_ui::link::await_reply(
      this, window_, zirozuru::app_engine().check_update(),
      [](AboutCard* card, common::Result<std::optional<update::Release>> r, QWidget*) {
        card->on_update_reply(std::move(r));
      });
}

void AboutCard::on_update_reply(common::Result<std::optional<update::Release>> r) {
  checking_update_ = false;
  // Three outcomes: a failed check, a release to offer, or a success with no release, which means
  // the version is current.
  if (!r)
    toast_error(r.message());
  else if (*r)
    kit::toast(window_, kit::kSuccess, fmt::format("有新版本 {}", (*r)->version));
  else
    kit::toast(window_, kit::kSuccess, "已经是最新版本");
  render_page();
}

void AboutCard::open_site() { nav_.seams().open(kSite); }

void AboutCard::toggle_events() {
  show_events_ = !show_events_;
  render_page();
}

}  // namespace zirozuru::pages::me
