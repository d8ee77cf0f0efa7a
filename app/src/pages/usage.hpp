#pragma once

// The third tab: what the gateway did over a range of days (figures, a daily chart, the shares of
// providers and models), the most recent requests with a filter for failures, clearing all usage,
// and the two CSV exports. The widgets are built once; every render reads the engine afresh and
// changes only what differs (a new request adds one row). The page keeps its view choices for as
// long as it lives. The exports are made and saved on the engine's threads.
//
// Thread safety: UI thread only.

#include "engine/engine.hpp"
#include "kit/update.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"
#include "nav/nav.hpp"
#include "pages/usage_text.hpp"
#include "shell/shell.hpp"

#include <QLabel>
#include <QPointer>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirozuru::pages::usage_tab {

// Puts the exported CSV on the clipboard and says whether it was saved in the Downloads folder.
void show_export(QWidget* window, const engine::SavedCsv& saved, std::string_view label);

class UsagePage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  UsagePage(shell::Nav nav, QWidget* window);

  void refresh();
  // Empties usage and the request log (after the confirmation).
  void clear();

 private:
  // A request row's key: the record's id and how many rows before carry the same id (records
  // from an old log may have none).
  using RowKey = std::pair<std::string, std::size_t>;
  using ShareRows = zirozuru_ui::kit::Keyed<std::string, ShareRow>;
  struct ShareList {
    QWidget* empty = nullptr;
    QWidget* rows = nullptr;
    std::optional<ShareRows> list;
  };

  void build();
  QWidget* share_card(ShareList& list, std::string id, zirozuru_ui::kit::Text title);
  QWidget* recent_card();
  QWidget* export_card();
  void set_shares(ShareList& list, std::vector<Share> shares);
  void set_recent();
  void export_to(std::string what, std::string label);

  shell::Nav nav_;
  QPointer<QWidget> window_;
  // What the daily chart counts; the value is the item's position in "usage-metric".
  enum class Metric : std::uint8_t { tokens = 0, cost = 1 };

  Range range_ = Range::week;
  Metric metric_ = Metric::tokens;
  bool failed_only_ = false;

  // The records of the rows shown, top to bottom: a click opens the record the row shows now. A
  // record met again with the same cost keeps the row it was given, unformatted.
  struct Shown {
    RowKey key;
    gateway::RequestRecord record;
    std::optional<std::uint64_t> cost;
  };
  std::vector<Shown> records_;

  // The widgets a render changes.
  zirozuru_ui::kit::Stat* requests_ = nullptr;
  zirozuru_ui::kit::Stat* cost_ = nullptr;
  zirozuru_ui::kit::Stat* input_ = nullptr;
  zirozuru_ui::kit::Stat* output_ = nullptr;
  zirozuru_ui::kit::Stat* charged_ = nullptr;
  zirozuru_ui::kit::Stat* ttfb_ = nullptr;
  QWidget* unpriced_ = nullptr;
  QLabel* unpriced_text_ = nullptr;
  QWidget* chart_card_ = nullptr;
  QWidget* chart_ = nullptr;
  QLabel* chart_hint_ = nullptr;
  ShareList providers_;
  ShareList models_;
  QWidget* no_requests_ = nullptr;
  QWidget* no_failures_ = nullptr;
  QWidget* recent_hint_ = nullptr;
  // The request rows, newest on top; a row is handed on to the next record when its own leaves.
  // A row's text is shared, not copied, by the renders that find its record unchanged.
  using RowText = std::shared_ptr<const RequestRow>;
  std::optional<zirozuru_ui::kit::Keyed<RowKey, RowText>> recent_;
};

}  // namespace zirozuru::pages::usage_tab
