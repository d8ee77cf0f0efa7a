// The one place that maps the tabs and the sub-page kinds to their page classes. A page that lands
// replaces its placeholder line here; the shell itself does not change.

#include "pages/me.hpp"
#include "pages/placeholder.hpp"
#include "shell/shell.hpp"

namespace zirozuru::shell {
namespace {

constexpr std::array<std::string_view, 5> kTabIds{"overview-page", "providers-page", "usage-page", "shares-page",
                                                 "me-page"};
constexpr std::array<std::string_view, 12> kSubIds{"provider-form", "route-form",  "share-form",   "share-detail",
                                                  "privacy-page",  "rewrite-page", "keys-page",    "key-form",
                                                  "prices-page",   "price-form",   "import-page",  "request-page"};

QWidget* placeholder_tab(unsigned i) { return new pages::Placeholder(kTabIds[i], kTabLabels[i]); }

QWidget* placeholder_sub(const Push& what, Nav nav) {
  const Kind kind = kind_of(what);
  const auto id = kSubIds[static_cast<std::size_t>(kind)];
  if (guarded(kind)) return new pages::GuardedPlaceholder(id, pages::kind_title(kind), what, nav);
  return new pages::Placeholder(id, pages::kind_title(kind), what, nav, false);
}

}  // namespace

QWidget* make_tab(unsigned index, Nav nav, QWidget* window) {
  const unsigned i = std::min(index, kLastTab);
  switch (i) {
    case 0:
      return placeholder_tab(i);

    case 1:
      return placeholder_tab(i);

    case 2:
      return placeholder_tab(i);

    case 3:
      return placeholder_tab(i);

    default:
      return new pages::me::MePage(nav, window);
  }
}

QWidget* make_sub(const Push& what, Nav nav, QWidget*) {
  switch (kind_of(what)) {
    case Kind::provider_form:
      return placeholder_sub(what, nav);

    case Kind::route_form:
      return placeholder_sub(what, nav);

    case Kind::share_form:
      return placeholder_sub(what, nav);

    case Kind::share_detail:
      return placeholder_sub(what, nav);

    case Kind::privacy_page:
      return placeholder_sub(what, nav);

    case Kind::rewrite_page:
      return placeholder_sub(what, nav);

    case Kind::keys_page:
      return placeholder_sub(what, nav);

    case Kind::key_form:
      return placeholder_sub(what, nav);

    case Kind::prices_page:
      return placeholder_sub(what, nav);

    case Kind::price_form:
      return placeholder_sub(what, nav);

    case Kind::import_page:
      return placeholder_sub(what, nav);

    case Kind::request_page:
      return placeholder_sub(what, nav);
  }
  return placeholder_sub(what, nav);
}

}  // namespace zirozuru::shell
