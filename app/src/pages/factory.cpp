// The one place that maps the tabs and the sub-page kinds to their page classes. A page that lands
// replaces its placeholder line here; the shell itself does not change.

#include "pages/placeholder.hpp"
#include "shell/shell.hpp"

namespace zirozuru::shell {
namespace {

constexpr std::array<std::string_view, 5> kTabIds{"overview-page", "providers-page", "usage-page", "shares-page",
                                                 "me-page"};
constexpr std::array<std::string_view, 12> kSubIds{"provider-form", "route-form",  "share-form",   "share-detail",
                                                  "privacy-page",  "rewrite-page", "keys-page",    "key-form",
                                                  "prices-page",   "price-form",   "import-page",  "request-page"};

}  // namespace

QWidget* make_tab(unsigned index, Nav, QWidget*) {
  const unsigned i = std::min(index, kLastTab);
  return new pages::Placeholder(kTabIds[i], kTabLabels[i]);
}

QWidget* make_sub(const Push& what, Nav nav, QWidget*) {
  const Kind kind = kind_of(what);
  const auto id = kSubIds[static_cast<std::size_t>(kind)];
  if (guarded(kind)) return new pages::GuardedPlaceholder(id, pages::kind_title(kind), what, nav);
  return new pages::Placeholder(id, pages::kind_title(kind), what, nav, false);
}

}  // namespace zirozuru::shell
