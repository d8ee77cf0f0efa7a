#include "shell/shell.hpp"

#include "kit/blocks.hpp"
#include "kit/feedback.hpp"
#include "kit/focus.hpp"
#include "kit/update.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "link/timers.hpp"
#include "nav/nav.hpp"
#include "platform.hpp"
#include "theme/theme.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QScrollArea>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

using namespace Qt::StringLiterals;

namespace zirozuru::shell {
namespace {

void engine_update_check(Shell* shell, QWidget* window) {
  // Whatever comes back (a release, none, an error, a dropped reply) only re-renders: the engine
  // keeps a found release for the overview to show.
  zirozuru_ui::link::await_reply(shell, window, zirozuru::app_engine().check_update(),
                                 [](Shell* s, auto, QWidget*) { s->render(); });
}

void sync_theme(QWidget* window) {
  zirozuru_ui::theme::sync(window, zirozuru::theme_choice(), zirozuru_ui::theme::app_accent());
}

}  // namespace

bool guarded(Kind kind) {
  switch (kind) {
    case Kind::provider_form:
    case Kind::route_form:
    case Kind::share_form:
    case Kind::privacy_page:
    case Kind::rewrite_page:
    case Kind::key_form:
    case Kind::price_form:
      return true;
    default:
      return false;
  }
}

Kind kind_of(const Push& push) { return static_cast<Kind>(push.index()); }

bool Sub::dirty() const {
  if (!guarded(kind) || page.isNull()) return false;
  const auto* s = dynamic_cast<const Snapshot*>(page.data());
  return s != nullptr && s->snapshot() != initial;
}

void Nav::push(Push what) const {
  if (Shell* s = shell_.data()) s->push(std::move(what));
}

void Nav::back() const {
  if (Shell* s = shell_.data()) s->pop();
}

void Nav::leave() const {
  if (Shell* s = shell_.data()) s->leave([](Shell& sh) { sh.pop(); });
}

void Nav::tab(Tab tab, std::string_view field) const {
  if (Shell* s = shell_.data()) s->turn_to(tab, field);
}

void Nav::close(const QWidget* page) const {
  if (Shell* s = shell_.data()) s->close(page);
}

bool Nav::holds(const QWidget* page) const {
  const Shell* s = shell_.data();
  return s != nullptr && page != nullptr &&
         std::any_of(s->stack().begin(), s->stack().end(),
                     [page](const Sub& entry) { return entry.page.data() == page; });
}

Seams completed(Seams seams) {
  if (!seams.now_ms)
    seams.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  if (!seams.monotonic)
    seams.monotonic = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
    };
  if (seams.timers == nullptr) seams.timers = &zirozuru_ui::link::qt_timers();
  if (!seams.update_check) seams.update_check = engine_update_check;
  if (!seams.set_launch_at_login)
    seams.set_launch_at_login = [](bool on) {
      return zirozuru_platform::set_launch_at_login(zirozuru_platform::app_identity, on);
    };
  if (!seams.updater_running)
    seams.updater_running = [] { return zirozuru_platform::updater_running(); };
  if (!seams.check_for_updates)
    seams.check_for_updates = [] { zirozuru_platform::check_for_updates(); };
  if (!seams.open) seams.open = [](std::string_view target) { zirozuru_platform::open(target); };
  return seams;
}

const Seams& Nav::seams() const {
  if (Shell* s = shell_.data()) return s->seams();
  static const Seams real = completed({});
  return real;
}

Shell::Shell(QWidget* window, Seams seams)
    : window_(window != nullptr ? window : this), seams_(completed(std::move(seams))) {
  setObjectName(QStringLiteral("shell"));
  setProperty("zz", u"root"_s);
  zirozuru_ui::link::follow(this, [this] { on_pulse(); });
  zirozuru_ui::theme::on_appearance(this, [] { return zirozuru::theme_choice(); });

  if (!seams_.updater_running()) seams_.update_check(this, window_.data());

  zirozuru_ui::nav::Tabs tabs;
  tabs.title = QStringLiteral("Zirozuru");
  for (auto label : kTabLabels)
    tabs.labels << QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
  tabs.selected = 0;
  QPointer<Shell> self(this);
  auto on_select = [self](unsigned index) {
    if (self) self->select(index);
  };
  rail_ = zirozuru_ui::nav::rail(tabs, on_select);
  bottom_ = zirozuru_ui::nav::bottom_bar(tabs, on_select);

  auto* content = new QWidget;
  content->setObjectName(QStringLiteral("shell-content"));
  content->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Where the pages' column stands, so the notice lines up with the cards below it.
  unsaved_ = zirozuru_ui::kit::notice(zirozuru_ui::kit::Tone::danger, "");
  unsaved_->setObjectName(QStringLiteral("shell-unsaved"));
  unsaved_->setMaximumWidth(zirozuru_ui::nav::kPageMaxWidth - 32);
  unsaved_bar_ = new QWidget;
  auto* bar = new QHBoxLayout(unsaved_bar_);
  bar->setContentsMargins(16, 12, 16, 0);
  bar->setSpacing(0);
  unsaved_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  bar->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
  bar->addWidget(unsaved_);
  bar->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum, QSizePolicy::Minimum));
  unsaved_bar_->hide();
  column->addWidget(unsaved_bar_);
  pages_ = new QStackedWidget;
  pages_->setObjectName(QStringLiteral("shell-pages"));
  column->addWidget(pages_, 1);

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->addWidget(rail_, 0, 0);
  grid->addWidget(content, 0, 1);
  grid->addWidget(bottom_, 1, 0, 1, 2);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(0, 1);

  for (unsigned i = 0; i <= kLastTab; ++i) {
    tabs_[i] = make_tab(tab_at(i), Nav(this), window_.data());
    pages_->addWidget(tabs_[i]);
  }
  // Escape and the platform's "back" keys (Alt+Left) leave a sub-page as its "‹ 返回" does.
  QList<QKeySequence> back_keys = QKeySequence::keyBindings(QKeySequence::Back);
  back_keys.prepend(QKeySequence(Qt::Key_Escape));
  if (!back_keys.contains(QKeySequence(Qt::ALT | Qt::Key_Left)))
    back_keys.append(QKeySequence(Qt::ALT | Qt::Key_Left));
  for (const QKeySequence& keys : back_keys) {
    auto* shortcut = new QShortcut(keys, this);
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, [this] { go_back(); });
  }
  sync_theme(this);
  render();
}

Shell::~Shell() = default;

QWidget* Shell::tab_page(Tab tab) const { return tabs_[position_of(tab)]; }

QWidget* Shell::page_on_screen() const {
  if (!stack_.empty()) return stack_.back().page.data();
  return tab_page(current_);
}

void Shell::leave(std::function<void(Shell&)> then) {
  if (stack_.empty() || !stack_.back().dirty()) {
    then(*this);
    return;
  }
  QPointer<Shell> self(this);
  zirozuru_ui::kit::confirm(this, "放弃修改?", "有改动还没保存,现在离开会丢掉它们。", "放弃修改",
                            zirozuru_ui::kit::Risk::destroys,
                            [self, then = std::move(then)](QWidget*) {
                              if (self) then(*self);
                            });
}

void Shell::select(unsigned position) {
  leave([position](Shell& s) { s.show_tab(tab_at(position)); });
}

void Shell::push(Push what) {
  const Kind kind = kind_of(what);
  QPointer<QWidget> focus = QApplication::focusWidget();
  if (QWidget* below = page_on_screen(); focus && !(below != nullptr && below->isAncestorOf(focus)))
    focus = nullptr;
  const bool held = focus != nullptr;
  QWidget* page = make_sub(what, Nav(this), window_.data());
  Sub entry{kind, page, {}, focus};
  if (guarded(kind))
    if (const auto* s = dynamic_cast<const Snapshot*>(page)) entry.initial = s->snapshot();
  pages_->addWidget(page);
  if (kind == Kind::share_detail) {
    // The detail comes on screen before the pages it replaces leave: a page hidden while it holds
    // the focus hands it along the window's focus chain, to the rail's first tab. Nothing stays
    // below it to hand the focus back to.
    current_ = Tab::shares;
    pages_->setCurrentWidget(page);
    clear_stack();
    entry.focus_below = nullptr;
  }
  stack_.push_back(std::move(entry));
  render();
  // The page that took the place of the one the keyboard was on starts the keyboard at its top.
  if (held) zirozuru_ui::kit::focus_first(page);
}

void Shell::pop() {
  if (!stack_.empty()) {
    QWidget* below = stack_.size() > 1 ? stack_[stack_.size() - 2].page.data() : tab_page(current_);
    QWidget* top = stack_.back().page.data();
    // Hiding a page that holds the keyboard focus would hand it to the next widget in the
    // window's focus chain, the rail's first tab. It goes back to where it was on the page below
    // (the control that opened this page, if that is still there), else to that page itself.
    QWidget* focus = QApplication::focusWidget();
    if (below != nullptr && top != nullptr && focus != nullptr && top->isAncestorOf(focus)) {
      QWidget* back_to = stack_.back().focus_below.data();
      if (back_to != nullptr && below->isAncestorOf(back_to) && back_to->isEnabled() &&
          back_to->isVisibleTo(below))
        back_to->setFocus(Qt::OtherFocusReason);
      else
        zirozuru_ui::kit::park(below);
    }
    // The page below comes on screen before the top one leaves the stack, which would otherwise
    // show whichever page stands before it for a moment.
    if (below != nullptr) pages_->setCurrentWidget(below);
    drop_top();
  }
  render();
}

void Shell::close(const QWidget* page) {
  const auto it = std::find_if(stack_.begin(), stack_.end(),
                               [page](const Sub& entry) { return entry.page.data() == page; });
  if (page == nullptr || it == stack_.end()) return;
  if (std::next(it) == stack_.end()) {
    pop();
    return;
  }
  QPointer<QWidget> gone = it->page;
  stack_.erase(it);
  if (gone) {
    pages_->removeWidget(gone);
    gone->hide();
    gone->deleteLater();
  }
  render();
}

void Shell::drop_top() {
  QPointer<QWidget> page = stack_.back().page;
  stack_.pop_back();
  if (page) {
    pages_->removeWidget(page);
    // The page may be in the middle of its own click handler.
    page->hide();
    page->deleteLater();
  }
}

void Shell::go_back() {
  if (stack_.empty()) return;
  QWidget* top = stack_.back().page.data();
  // The page's own back button: a read-only page goes back, an editing one asks first when it
  // holds edits.
  if (auto* back =
          top != nullptr ? top->findChild<QAbstractButton*>(QStringLiteral("back")) : nullptr;
      back != nullptr && back->isVisible() && back->isEnabled()) {
    back->click();
    return;
  }
  leave([](Shell& s) { s.pop(); });
}

void Shell::show_tab(Tab tab) {
  current_ = tab_at(position_of(tab));
  clear_stack();
  render();
}

void Shell::turn_to(Tab tab, std::string_view field) {
  QWidget* focus = QApplication::focusWidget();
  const QWidget* asking = page_on_screen();
  const bool held = focus != nullptr && asking != nullptr && asking->isAncestorOf(focus);
  show_tab(tab);
  if (!held) return;
  // Left to Qt, the keyboard would go to whatever the tab page held when it was last left (a
  // "还原" whose question Enter then confirms), or along the window's chain to the rail.
  QWidget* page = tab_page(tab);
  auto* target = field.empty() ? nullptr
                               : page->findChild<QWidget*>(QString::fromUtf8(
                                     field.data(), static_cast<qsizetype>(field.size())));
  if (target == nullptr || !target->isVisible() || !target->isEnabled()) {
    zirozuru_ui::kit::focus_first(page);
    return;
  }
  target->setFocus(Qt::OtherFocusReason);
  if (auto* area = qobject_cast<QScrollArea*>(page)) area->ensureWidgetVisible(target);
}

void Shell::clear_stack() {
  while (!stack_.empty()) drop_top();
}

void Shell::on_pulse() {
  sync_theme(this);
  render();
}

void Shell::render() {
  if (QWidget* page = page_on_screen()) pages_->setCurrentWidget(page);
  rail_->set_selected(position_of(current_));
  bottom_->set_selected(position_of(current_));
  const bool wide = width() >= kRailFrom;
  const bool bottom = !wide && stack_.empty();
  // A bar that goes while it holds the keyboard hands it to the page on screen, at its top: left
  // to Qt it would go along the window's chain to whatever control comes next there.
  if (const QWidget* focus = window()->focusWidget();
      focus != nullptr &&
      ((!wide && rail_->isAncestorOf(focus)) || (!bottom && bottom_->isAncestorOf(focus))))
    if (QWidget* page = page_on_screen()) zirozuru_ui::kit::park(page);
  rail_->setVisible(wide);
  bottom_->setVisible(bottom);
  const auto unsaved = zirozuru::app_engine().unsaved();
  if (unsaved)
    zirozuru_ui::kit::set_text(
        unsaved_, fmt::format("改动还没存进磁盘:{}。存好之前退出,这些改动会丢。", *unsaved));
  zirozuru_ui::kit::show_if(unsaved_bar_, unsaved.has_value());
}

void Shell::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  render();
}

}  // namespace zirozuru::shell
