#pragma once

// The privacy page: what the gateway masks before a request leaves the computer. The three
// category actions, the custom words, rules and allow list are edited here and stored together
// with one save; a try-out runs the unsaved settings over a sample (the engine compiles them off
// this thread and answers through a reply), and the latest requests with findings are listed
// (that list follows the engine's changes, nothing else does). Renders update in place.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "forms/edit_page.hpp"
#include "kit/update.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QLabel;
class QPushButton;

namespace zirozuru::pages::privacy {

// One category's action: the title, the hint and a segmented control `id` with "关闭", "遮蔽",
// "只提醒", "拦截" (segments "<id>-0" … "<id>-3"), `current` selected. A pick calls `set` with the
// new mode; nothing is saved.
QWidget* mode_picker(std::string_view id, zirozuru_ui::kit::Text title, zirozuru_ui::kit::Text hint,
                     model::MaskMode current, std::function<void(model::MaskMode)> set);

// What the last try-out gave: the sample as it would leave, one note per finding, and the kind
// codes of the blocking findings.
struct TryOut {
  std::string text;
  std::vector<gateway::MaskNote> notes;
  std::vector<std::string> blocked;
};

class PrivacyPage : public forms::EditPage {
  Q_OBJECT
 public:
  PrivacyPage(shell::Nav nav, QWidget* window);

  // Words, rules and allow list as typed and the three modes; the try-out text never counts.
  std::string snapshot() const override;

  // Whether the latest try-out's answer is still on its way.
  bool trying() const { return answered_ != tries_; }

 private:
  // One finding line of the try-out.
  struct Finding {
    std::string kind;
    zirozuru_ui::kit::Tone tone = zirozuru_ui::kit::Tone::accent;
    std::string detail;
    friend bool operator==(const Finding&, const Finding&) = default;
  };
  using Findings = zirozuru_ui::kit::Keyed<std::size_t, Finding>;
  // One recent request with findings: its summary and its time and model.
  struct Recent {
    std::string summary;
    std::string when;
    friend bool operator==(const Recent&, const Recent&) = default;
  };
  using RecentKey = std::pair<std::int64_t, std::string>;  // time, request id
  using Recents = zirozuru_ui::kit::Keyed<RecentKey, Recent>;
  struct RecentParts {
    QWidget* divider = nullptr;
    QLabel* summary = nullptr;
    QLabel* when = nullptr;
    QPushButton* detail = nullptr;
  };

  QWidget* make_recent(const RecentKey& key, const Recent& recent, std::size_t position);

  common::Result<model::MaskCfg> read() const;
  void try_out();
  void save();
  void render();
  void render_recent();
  // After the current event: a picker's own click never sees its page re-render under it.
  void render_later();

  model::MaskMode secrets_ = model::MaskMode::off;
  model::MaskMode personal_ = model::MaskMode::off;
  model::MaskMode custom_ = model::MaskMode::off;
  std::optional<TryOut> preview_;
  bool render_queued_ = false;
  // Try-outs asked for and the one whose answer was taken; an older answer is dropped.
  std::uint64_t tries_ = 0;
  std::uint64_t answered_ = 0;

  zirozuru_ui::form::Field words_;
  zirozuru_ui::form::Field rules_;
  zirozuru_ui::form::Field allow_;
  zirozuru_ui::form::Field sample_;
  QWidget* preview_box_ = nullptr;
  QLabel* blocked_ = nullptr;
  QLabel* snippet_ = nullptr;
  std::unique_ptr<Findings> findings_;
  std::map<std::size_t, std::pair<QLabel*, QLabel*>> finding_parts_;  // badge, detail
  QLabel* no_hits_ = nullptr;
  QLabel* recent_none_ = nullptr;
  std::unique_ptr<Recents> recent_;
  std::map<RecentKey, RecentParts> recent_parts_;
  // The records of the rows shown, for their "详情".
  std::map<RecentKey, gateway::RequestRecord> recent_records_;
};

}  // namespace zirozuru::pages::privacy
