#pragma once

// The navigation frame of the main window: the five tab pages, made once, and a stack of
// sub-pages over them (forms and detail pages), made when pushed and deleted when popped or
// cleared. Pages move between each other only through their `Nav`; only `Nav::leave` and the
// tab bar ask before unsaved edits are dropped, and they ask about the page on top alone.
//
//   nav_.push(shell::sub::KeyForm{key.id});  // open a sub-page
//   nav_.back();      // leave without asking (after a save, read-only pages)
//   nav_.leave();     // leave, asking first when the page on top is dirty
//   nav_.tab(Tab::me);  // show a tab page, dropping every sub-page
//
// A sub-page of a guarded kind (the forms and the privacy and rewrite pages) implements
// `Snapshot`: the shell takes its snapshot when the page has been made and calls it the page dirty
// while a fresh snapshot differs.
//
// Thread safety: UI thread only.

#include "model/request_record.hpp"
#include "shell/seams.hpp"

#include <QPointer>
#include <QWidget>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class QGridLayout;
class QStackedWidget;

namespace zirozuru_ui::nav {
class Rail;
class BottomBar;
}  // namespace zirozuru_ui::nav

namespace zirozuru_ui::kit {
class Label;
}

namespace zirozuru::shell {

// The tab pages; the value is the tab's position in the rail and the bottom bar.
enum class Tab : std::uint8_t { overview = 0, providers = 1, usage = 2, shares = 3, me = 4 };
// The tab labels, in tab order: 概览 服务商 用量 分享 我的.
inline constexpr std::array<std::string_view, 5> kTabLabels{"概览", "服务商", "用量", "分享",
                                                            "我的"};
inline constexpr unsigned kLastTab = 4;
// The tab at `position` of the rail and the bottom bar, and back; past the last, the last.
constexpr Tab tab_at(unsigned position) {
  return static_cast<Tab>(position < kLastTab ? position : kLastTab);
}
constexpr unsigned position_of(Tab tab) {
  return static_cast<unsigned>(tab_at(static_cast<unsigned>(tab)));
}
// The viewport width from which the side rail shows instead of the bottom bar.
inline constexpr int kRailFrom = 720;

// The sub-page kinds; the value is the kind's tag.
enum class Kind : std::uint8_t {
  provider_form = 0,
  route_form = 1,
  share_form = 2,
  share_detail = 3,
  privacy_page = 4,
  rewrite_page = 5,
  keys_page = 6,
  key_form = 7,
  prices_page = 8,
  price_form = 9,
  import_page = 10,
  request_page = 11,
};

// The kinds whose pages can hold unsaved edits.
bool guarded(Kind kind);

// What each push takes; the alternative's position in `Push` is its kind's tag.
namespace sub {
struct ProviderForm {
  std::optional<std::string> provider_id;
};  // none: a new provider
struct RouteForm {
  std::optional<std::string> route_id;
};  // none: a new route
struct ShareForm {
  std::optional<std::string> code_id;
};  // none: a new access code
struct ShareDetail {
  std::string code_id;
};  // switches to 分享, replaces the stack
struct PrivacyPage {};
struct RewritePage {};
struct KeysPage {};
struct KeyForm {
  std::optional<std::string> key_id;
};  // none: a new key
struct PricesPage {};
struct PriceForm {
  std::string provider_id;
  std::string model;
};
struct ImportPage {};
struct RequestPage {
  gateway::RequestRecord record;
};
}  // namespace sub

using Push = std::variant<sub::ProviderForm, sub::RouteForm, sub::ShareForm, sub::ShareDetail,
                          sub::PrivacyPage, sub::RewritePage, sub::KeysPage, sub::KeyForm,
                          sub::PricesPage, sub::PriceForm, sub::ImportPage, sub::RequestPage>;

namespace detail {
// The position of `T` among the alternatives of the variant `V`; their count when it is none.
template <class T, class V>
struct position_in;
template <class T, class... Ts>
struct position_in<T, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
  }();
};
template <Kind kind, class T>
inline constexpr bool tags = position_in<T, Push>::value == static_cast<std::size_t>(kind);
}  // namespace detail

// `kind_of` reads a push's kind from its alternative's position, and `request_page` is the last
// kind: an alternative added without its kind, or a kind out of step with its alternative, stops
// the build here.
static_assert(std::variant_size_v<Push> == static_cast<std::size_t>(Kind::request_page) + 1);
static_assert(detail::tags<Kind::provider_form, sub::ProviderForm> &&
              detail::tags<Kind::route_form, sub::RouteForm> &&
              detail::tags<Kind::share_form, sub::ShareForm> &&
              detail::tags<Kind::share_detail, sub::ShareDetail> &&
              detail::tags<Kind::privacy_page, sub::PrivacyPage> &&
              detail::tags<Kind::rewrite_page, sub::RewritePage> &&
              detail::tags<Kind::keys_page, sub::KeysPage> &&
              detail::tags<Kind::key_form, sub::KeyForm> &&
              detail::tags<Kind::prices_page, sub::PricesPage> &&
              detail::tags<Kind::price_form, sub::PriceForm> &&
              detail::tags<Kind::import_page, sub::ImportPage> &&
              detail::tags<Kind::request_page, sub::RequestPage>);

Kind kind_of(const Push& push);

// What a guarded page gives the shell: one text joining all its current field values; equal
// values give an equal text.
class Snapshot {
 public:
  virtual ~Snapshot() = default;
  virtual std::string snapshot() const = 0;
};

// One entry of the stack: its kind, its page, the page's snapshot when it was made, and the
// control that held the keyboard focus on the page below when this one was pushed.
struct Sub {
  Kind kind;
  QPointer<QWidget> page;
  std::string initial;
  QPointer<QWidget> focus_below;

  // True when a guarded page's snapshot now differs from the one it was made with.
  bool dirty() const;
};

class Shell;

// The pages' handle to the shell. Copied freely; keeps nothing alive: once the shell is gone every
// operation does nothing.
class Nav {
 public:
  Nav() = default;
  explicit Nav(Shell* shell) : shell_(shell) {}

  // Makes the sub-page and puts it on top (a share detail: on 分享, as the only entry).
  void push(Push what) const;
  // Pops the page on top, never asking.
  void back() const;
  // Pops the page on top, asking "放弃修改?" first when it is dirty.
  void leave() const;
  // Shows the tab and drops every sub-page, never asking. The keyboard, when it was on the page
  // that asked, goes to the control with the element id `field` on the tab page (the one the
  // page points the user at), else to that page's first safe control.
  void tab(Tab tab, std::string_view field = {}) const;
  // For a reply that ends a page: takes `page` off the stack wherever it stands, never asking. On
  // top it is popped as by `back`; below another page it goes quietly and the page above stays,
  // with what was typed into it. Not on the stack (closed meanwhile): nothing.
  void close(const QWidget* page) const;
  // Whether `page` is still on the stack: a reply that would open another page acts only while
  // the page that asked is there.
  bool holds(const QWidget* page) const;
  // The shell's seams; the real ones once the shell is gone (or for a page made without one).
  const Seams& seams() const;

  Shell* shell() const { return shell_.data(); }

 private:
  QPointer<Shell> shell_;
};

class Shell : public QWidget {
  Q_OBJECT
 public:
  // Builds the shell in `window`: the tab pages, the chrome, the theme, one update check. The
  // engine must have been started. Without a window (a screenshot scene builds the shell before
  // its window exists) the shell stands in for it: toasts and dialogs find the window through it.
  // Its pages read `seams` (empty members: the real ones).
  explicit Shell(QWidget* window, Seams seams = {});
  ~Shell() override;

  // Runs `then` at once when the page on top is clean or there is none; otherwise after the user
  // confirms dropping its edits (on the shell as it is then; nothing when it is gone).
  void leave(std::function<void(Shell&)> then);

  // The on-select of the rail and the bottom bar: the guarded leave, then the tab, stack cleared.
  void select(unsigned position);

  void push(Push what);
  void pop();
  // What Escape and Alt+Left do: the page on top goes back as its "‹ 返回" would; nothing on a tab
  // page.
  void go_back();
  void show_tab(Tab tab);
  // A tab asked for by a page (Nav::tab).
  void turn_to(Tab tab, std::string_view field);
  // Takes `page` off the stack wherever it stands (Nav::close).
  void close(const QWidget* page);

  // Re-reads the theme choice and re-renders (the change signal's observer).
  void on_pulse();
  // Shows what the state says: the page on top or the current tab page, rail or bottom bar, and
  // whether the configuration is on the disk.
  void render();

  Tab current_tab() const { return current_; }
  const std::vector<Sub>& stack() const { return stack_; }
  QWidget* tab_page(Tab tab) const;
  // The page on screen: the top sub-page, else the current tab's page.
  QWidget* page_on_screen() const;
  zirozuru_ui::nav::Rail* rail() const { return rail_; }
  zirozuru_ui::nav::BottomBar* bottom_bar() const { return bottom_; }
  // Tests may change a seam between steps (the time, what the platform answers).
  Seams& seams() { return seams_; }
  const Seams& seams() const { return seams_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void clear_stack();
  // Removes the top sub-page; its widget goes once control returns to the event loop.
  void drop_top();

  QPointer<QWidget> window_;
  Seams seams_;
  std::array<QWidget*, 5> tabs_{};
  std::vector<Sub> stack_;
  Tab current_ = Tab::overview;
  QStackedWidget* pages_ = nullptr;
  // Above every page, signed in or out: the configuration is not on the disk, and why.
  QWidget* unsaved_bar_ = nullptr;
  zirozuru_ui::kit::Label* unsaved_ = nullptr;
  zirozuru_ui::nav::Rail* rail_ = nullptr;
  zirozuru_ui::nav::BottomBar* bottom_ = nullptr;
};

// The pages, made by the page files (shell/factory.cpp, the composition root, maps tabs and
// kinds to classes).
// `window` is the window the pages show toasts and dialogs in (never null).
QWidget* make_tab(Tab tab, Nav nav, QWidget* window);
QWidget* make_sub(const Push& what, Nav nav, QWidget* window);

}  // namespace zirozuru::shell
