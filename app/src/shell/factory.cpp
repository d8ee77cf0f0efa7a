// The shell's composition root: the one place that maps the tabs and the sub-page kinds to their
// page classes. The rest of the shell (shell.cpp) knows none of them.

#include "forms/key.hpp"
#include "forms/price.hpp"
#include "forms/provider.hpp"
#include "forms/route.hpp"
#include "forms/share.hpp"
#include "pages/import.hpp"
#include "pages/keys.hpp"
#include "pages/me.hpp"
#include "pages/overview.hpp"
#include "pages/prices.hpp"
#include "pages/privacy.hpp"
#include "pages/providers.hpp"
#include "pages/request.hpp"
#include "pages/rewrite.hpp"
#include "pages/share_detail.hpp"
#include "pages/shares.hpp"
#include "pages/usage.hpp"
#include "shell/shell.hpp"

#include <cstdlib>

namespace zirozuru::shell {

QWidget* make_tab(Tab tab, Nav nav, QWidget* window) {
  switch (tab) {
    case Tab::overview:
      return new pages::overview::OverviewPage(nav, window);

    case Tab::providers:
      return new pages::providers::ProvidersPage(nav, window);

    case Tab::usage:
      return new pages::usage_tab::UsagePage(nav, window);

    case Tab::shares:
      return new pages::shares::SharesPage(nav, window);

    case Tab::me:
    default:
      return new pages::me::MePage(nav, window);
  }
}

QWidget* make_sub(const Push& what, Nav nav, QWidget* window) {
  switch (kind_of(what)) {
    case Kind::provider_form:
      return new forms::provider::ProviderForm(nav, window,
                                               std::get<sub::ProviderForm>(what).provider_id);

    case Kind::route_form:
      return new forms::route::RouteForm(nav, window, std::get<sub::RouteForm>(what).route_id);

    case Kind::share_form:
      return new forms::access_code::ShareForm(nav, window, std::get<sub::ShareForm>(what).code_id);

    case Kind::share_detail:
      return new pages::share_detail::ShareDetailPage(nav, window,
                                                      std::get<sub::ShareDetail>(what).code_id);

    case Kind::privacy_page:
      return new pages::privacy::PrivacyPage(nav, window);

    case Kind::rewrite_page:
      return new pages::rewrite::RewritePage(nav, window);

    case Kind::keys_page:
      return new pages::keys::KeysPage(nav, window);

    case Kind::key_form:
      return new forms::key::KeyForm(nav, window, std::get<sub::KeyForm>(what).key_id);

    case Kind::prices_page:
      return new pages::prices::PricesPage(nav, window);

    case Kind::price_form: {
      const auto& args = std::get<sub::PriceForm>(what);
      return new forms::price::PriceForm(nav, window, args.provider_id, args.model);
    }

    case Kind::import_page:
      return new pages::import::ImportPage(nav, window);

    case Kind::request_page:
      return new pages::request::RequestPage(nav, std::get<sub::RequestPage>(what).record);
  }
  // Every kind has its case above; a kind added without a page is a programming error.
  std::abort();
}

}  // namespace zirozuru::shell
