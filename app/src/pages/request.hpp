#pragma once

// One logged gateway request in full: when and how it ended, who sent it in which dialect, the
// model asked for and the one that served it, tokens, times and the estimated cost, every upstream
// attempt, and what privacy masking found. The page shows its own copy of the record, built once;
// only the cost is priced afresh at each render. Also the status badge the usage tab's rows use.
//
// Thread safety: UI thread only (the text functions: any thread).

#include "model/request_record.hpp"
#include "nav/nav.hpp"
#include "pages/figures_text.hpp"
#include "shell/shell.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace zirozuru_ui::kit {
class Label;
}

namespace zirozuru::pages::request {

// 0 "失败" red; 200–299 green; 1–199 and 300–399 amber; from 400 red; the number as text.
Badge status_look(std::uint16_t status);
zirozuru_ui::kit::Label* status_badge(std::uint16_t status);

// The one-line verdict over the attempts, by their number and whether the last one succeeded.
std::string attempts_summary(const std::vector<gateway::Hop>& trace);
// "{provider} · {model} · Key {n} · {duration}", then the error on a line of its own.
std::string hop_text(const gateway::Hop& hop);
// "{len} 位", " · 开头 {head}…" when the head is kept, then whether the value was replaced.
std::string finding_text(const gateway::MaskNote& note);
// The money of a priced request; "没有价格,没算进费用" for an unpriced success; "—" otherwise.
std::string cost_text(std::optional<std::uint64_t> cost, std::uint16_t status);

class RequestPage : public zirozuru_ui::nav::Page {
  Q_OBJECT
 public:
  RequestPage(shell::Nav nav, gateway::RequestRecord record);

  void refresh();
  const gateway::RequestRecord& record() const { return record_; }

 private:
  void build();

  gateway::RequestRecord record_;
  shell::Nav nav_;
  QLabel* cost_ = nullptr;
};

}  // namespace zirozuru::pages::request
