#include "pages/usage.hpp"

#include "common/log.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "link/reply.hpp"
#include "pages/figures_text.hpp"
#include "pages/request.hpp"
#include "platform.hpp"
#include "text/text.hpp"
#include "util/money.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

using namespace Qt::StringLiterals;

namespace zirozuru::pages::usage_tab {
namespace {

namespace kit = zirozuru_ui::kit;
using util::compact_number;
using RowKey = std::pair<std::string, std::size_t>;

auto log() { return common::logger_for("zirozuru::pages::usage_tab"); }

// A whole request row that opens its detail: a button drawn as the row itself, with a faint fill
// under the pointer.
class RowButton : public QAbstractButton {
 public:
  RowButton() {
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  QSize sizeHint() const override { return layout() != nullptr ? layout()->sizeHint() : QSize(); }
  QSize minimumSizeHint() const override {
    return layout() != nullptr ? QSize(0, layout()->minimumSize().height()) : QSize();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    // Qt learns that the pointer left a row only when the pointer moves: a row that moved away
    // from under a still pointer (a new request pushed it down) is told by where the pointer is.
    if (!underMouse() || !rect().contains(mapFromGlobal(QCursor::pos()))) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Midlight);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(rect(), 6, 6);
  }
};

// "usage-row-<position>": every row takes the id of its new place whenever a request comes.
const QString& row_id(std::size_t position) {
  static std::vector<QString> ids;
  while (ids.size() <= position) ids.push_back(kit::indexed("usage-row", ids.size()));
  return ids[position];
}

// One row of the recent requests: the divider above every row but the first, then the button.
// Rows are handed from record to record as records come and go: a row knows the one it shows now.
class RecentRow : public QWidget {
 public:
  explicit RecentRow(std::function<void(const RecentRow*)> on_click) {
    setProperty("zz", u"column"_s);
    auto* column = new kit::MeasuredColumn(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    button_ = new RowButton;
    column->addWidget(button_);
    auto* inner = new kit::MeasuredColumn(button_);
    inner->setContentsMargins(0, 8, 0, 8);
    inner->setSpacing(3);
    time_ = kit::hint(QString());
    title_ = kit::ellipsis(kit::strong(QString()));
    masked_ = kit::badge("已遮蔽", kit::Tone::accent);
    status_ = request::status_badge(0);
    inner->addWidget(kit::line(8, {time_, kit::grow(title_), masked_, status_}));
    // Names and errors may run long without a space: cut at the row's end, whole in the detail.
    line_ = kit::ellipsis(kit::hint(QString()));
    error_ = kit::ellipsis(kit::hint(QString()));
    inner->addWidget(line_);
    inner->addWidget(error_);
    QObject::connect(button_, &QAbstractButton::clicked, this,
                     [this, on_click = std::move(on_click)] { on_click(this); });
  }

  void show(const RowKey& key, const std::shared_ptr<const RequestRow>& text,
            std::size_t position) {
    if (key_ != key) key_ = key;
    kit::set_id(button_, row_id(position));
    // A request moves every row down one place: most rows come here for their position alone,
    // with the text they show. A record formatted again compares its strings, which costs far
    // less than setting each.
    if (shown_ && (shown_ == text || *shown_ == *text)) return;
    shown_ = text;
    const RequestRow& row = *text;
    const QString title = QString::fromStdString(row.title);
    if (button_->accessibleName() != title) button_->setAccessibleName(title);
    kit::set_text(time_, row.time);
    kit::set_text(title_, row.title);
    kit::show_if(masked_, row.masked);
    const Badge status = request::status_look(row.status);
    kit::set_badge(status_, status.text, status.tone);
    kit::set_text(line_, row.line);
    kit::set_text(error_, row.error);
    kit::show_if(error_, !row.error.empty());
  }
  const RowKey& key() const { return key_; }

 private:
  RowKey key_;
  std::shared_ptr<const RequestRow> shown_;
  QAbstractButton* button_;
  QLabel* time_;
  QLabel* title_;
  QLabel* masked_;
  QLabel* status_;
  QLabel* line_;
  QLabel* error_;
};

}  // namespace

void show_export(QWidget* window, const engine::SavedCsv& saved, std::string_view label) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(saved.csv));
  if (saved.path.empty()) {
    // The CSV is on the clipboard all the same; the reason only matters to whoever reads the log.
    log()->warn("{}没有存进「下载」文件夹:{}", label, saved.failure);
    kit::toast(window, kit::kSuccess, fmt::format("已复制{}(CSV)", label));
    return;
  }
  const std::filesystem::path path(saved.path);
  const std::string file = path.has_filename() ? path.filename().string() : saved.path;
  kit::toast(window, kit::kSuccess,
             QString(QString::fromUtf8(fmt::format("已复制{},并存到「下载」文件夹:", label)) +
                     QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size()))));
}

UsagePage::UsagePage(shell::Nav nav, QWidget* window)
    : Page("usage-page"), nav_(nav), window_(window) {
  build();
  refresh();
  zirozuru_ui::link::follow(this);
}

void UsagePage::clear() {
  zirozuru::app_engine().clear_usage();
  kit::toast(window_, kit::kSuccess, "已清空");
  refresh();
}

void UsagePage::build() {
  auto* body = kit::column(16);
  kit::add(body, kit::figure("用量"));
  std::vector<kit::Text> ranges;
  for (const auto& r : range_options()) ranges.emplace_back(r);
  auto* range =
      new kit::Segmented("usage-range", ranges, static_cast<int>(range_), [this](int picked) {
        range_ = static_cast<Range>(picked);
        refresh();
      });
  kit::add(body, kit::packed(8, {range}));

  {
    auto* tiles = kit::tiles(12);
    const auto tile = [tiles](const char* id, kit::Text label, bool note) {
      auto* stat = kit::stat(std::move(label), QString(),
                             note ? std::optional<kit::Text>(kit::Text(QString())) : std::nullopt);
      stat->setObjectName(id);
      // Six tiles sit in two rows of three on a wide page rather than five and a lonely sixth.
      stat->setMinimumWidth(232);
      kit::add(tiles, stat);
      return stat;
    };
    requests_ = tile("usage-stat-requests", "请求", true);
    cost_ = tile("usage-stat-cost", "估算费用", true);
    input_ = tile("usage-stat-input", "输入", true);
    output_ = tile("usage-stat-output", "输出", false);
    charged_ = tile("usage-stat-charged", "计费用量", true);
    ttfb_ = tile("usage-stat-ttfb", "平均首字", false);
    kit::add(body, tiles);
  }

  {
    auto* go = kit::button("usage-prices", "去定价");
    QObject::connect(go, &QPushButton::clicked, go,
                     [nav = nav_] { nav.push(shell::sub::PricesPage{}); });
    unpriced_text_ = kit::text(QString());
    unpriced_ =
        kit::notice(kit::Tone::warning, kit::spread(kit::shrinkable(unpriced_text_), go, 10));
    unpriced_->setObjectName(u"usage-unpriced"_s);
    kit::add(body, unpriced_);
  }

  {
    auto* metric = new kit::Segmented("usage-metric", {kit::Text("Token"), kit::Text("费用")},
                                      static_cast<int>(metric_), [this](int picked) {
                                        metric_ = static_cast<Metric>(picked);
                                        refresh();
                                      });
    chart_ = kit::bars({}, 96);
    chart_->setObjectName(u"usage-chart"_s);
    chart_hint_ = kit::hint(QString());
    chart_hint_->setObjectName(u"usage-chart-hint"_s);
    chart_card_ =
        kit::add(body, kit::card({kit::spread(kit::heading("每天"), metric), chart_, chart_hint_}));
  }

  kit::add(body, share_card(providers_, "usage-provider", "按服务商"));
  kit::add(body, share_card(models_, "usage-model", "按模型"));
  kit::add(body, recent_card());
  kit::add(body, export_card());
  add(body);
  // A layout shows a child added to a visible parent only from the event loop; a test or a
  // screenshot reading the page right after it was made must see it already.
  body->show();
}

QWidget* UsagePage::share_card(ShareList& list, std::string id, kit::Text title) {
  list.empty = kit::hint("这段时间没有请求");
  list.rows = kit::column(12);
  list.list.emplace(
      list.rows,
      [id](const std::string&, const ShareRow& s, std::size_t position) -> QWidget* {
        auto* text = kit::hint(s.text);
        text->setObjectName(kit::indexed(id + "-text", position));
        return kit::column(
            6, {kit::row(s.label, text),
                kit::progress(kit::indexed(id, position).toStdString(), s.label, s.fill)});
      },
      [id](QWidget* row, const std::string&, const ShareRow& s, std::size_t position) {
        const auto labels = row->findChildren<QLabel*>();
        // The row's name, then its figures.
        kit::set_text(labels.value(0), s.label);
        kit::set_text(labels.value(1), s.text);
        kit::set_id(labels.value(1), kit::indexed(id + "-text", position));
        auto* bar = row->findChild<QProgressBar*>();
        kit::set_id(bar, kit::indexed(id, position));
        kit::set_name(bar, s.label);
        kit::set_progress(bar, s.fill);
      });
  return kit::card({kit::heading(std::move(title)), list.empty, list.rows});
}

void UsagePage::set_shares(ShareList& list, std::vector<Share> shares) {
  shares = share_order(std::move(shares));
  std::vector<ShareRows::Item> items;
  if (!shares.empty()) {
    const auto sum = [](const Share& s) {
      return s.group.totals.cell.input + s.group.totals.cell.output;
    };
    const double largest = static_cast<double>(std::max<std::uint64_t>(sum(shares.front()), 2));
    items.reserve(shares.size());
    for (const auto& s : shares)
      items.push_back(
          {s.group.name, ShareRow{s.label, share_text(s.group.totals),
                                  std::min(1.0, static_cast<double>(sum(s)) / largest)}});
  }
  list.list->set(std::move(items));
  kit::show_if(list.empty, shares.empty());
  kit::show_if(list.rows, !shares.empty());
}

void UsagePage::refresh() {
  engine::Engine e = zirozuru::app_engine();
  const usage::Report report = e.usage_report(range_);
  const usage::Totals& t = report.total;
  const model::Config config = e.config();

  requests_->set(compact_number(t.cell.requests),
                 kit::Text("成功率 " + success_rate(t.cell.requests, t.cell.errors)));
  cost_->set(money_plus(t.cost, t.unpriced),
             kit::Text(t.unpriced == 0
                           ? std::string("按现在的价格估算")
                           : fmt::format("另有 {} 次请求没有价格", compact_number(t.unpriced))));
  input_->set(compact_number(t.cell.input), kit::Text("缓存命中 " + compact_number(t.cell.cached)));
  output_->set(compact_number(t.cell.output));
  charged_->set(compact_number(t.cell.charged), kit::Text("按各模型的倍率折算"));
  ttfb_->set(average_first_byte(t));

  if (t.unpriced > 0)
    kit::set_text(unpriced_text_,
                  fmt::format("有 {} 次成功的请求没有价格,费用合计不含它们,实际比上面的数字多。",
                              compact_number(t.unpriced)));
  kit::show_if(unpriced_, t.unpriced > 0);

  if (report.days.size() > 1) {
    const bool cost = metric_ == Metric::cost;
    const auto points = chart_points(report, cost);
    std::vector<kit::BarItem> bars;
    bars.reserve(points.size());
    for (const auto& p : points) bars.push_back({p.label, p.value});
    kit::set_bars(chart_, std::move(bars));
    kit::set_text(chart_hint_, chart_hint(points, cost));
  }
  kit::show_if(chart_card_, report.days.size() > 1);

  {
    std::vector<Share> shares;
    for (const auto& g : report.providers) shares.push_back({provider_label(g.name, config), g});
    set_shares(providers_, std::move(shares));
  }
  {
    std::vector<Share> shares;
    for (const auto& g : report.models) shares.push_back({model_label(g.name), g});
    set_shares(models_, std::move(shares));
  }
  set_recent();
  // A request changes figures, shares and a row at once, at different depths of the page.
  kit::settle(this);
}

QWidget* UsagePage::recent_card() {
  QWidget* window = window_.data();
  auto* clear_button =
      kit::destructive(kit::button("usage-clear", "清空用量", kit::Style::ghost, kit::Size::small));
  QPointer<UsagePage> self(this);
  QObject::connect(clear_button, &QPushButton::clicked, clear_button, [window, self] {
    kit::confirm(window, "清空用量记录?",
                 "统计和最近的请求都会清掉,不能恢复。分享给别人的访问码的用量不受影响。", "清空",
                 kit::Risk::destroys, [self](QWidget*) {
                   if (self) self->clear();
                 });
  });
  auto* card = kit::card({kit::spread(kit::heading("最近的请求"), clear_button)});
  auto* only_failed = kit::toggle("usage-failed", "只看失败的", failed_only_, [this](bool on) {
    failed_only_ = on;
    refresh();
  });
  kit::add(card, kit::packed(8, {only_failed}));

  no_requests_ = kit::add(
      card,
      kit::section("还没有请求", "把工具指向本地网关之后,每次请求会出现在这里(不含对话内容)。"));
  no_failures_ = kit::add(card, kit::section("没有失败的请求", "最近记下的请求里没有失败的。"));
  recent_hint_ = kit::add(card, kit::hint("点一条看详情:试过哪些服务商、费用、遮蔽了什么。"));
  // A request adds a row on top and takes one off the bottom: the rows between stay where they
  // stand on their sheet.
  auto* sheet = new kit::RowSheet(0);
  // Lines between the rows drawn by the sheet: a divider in each row would hide and show as rows
  // move to the top.
  sheet->divide();
  auto* rows = kit::add(card, sheet);
  const auto open = [this](const RecentRow* row) {
    const auto it = std::find_if(records_.begin(), records_.end(),
                                 [&](const Shown& s) { return s.key == row->key(); });
    if (it != records_.end()) nav_.push(shell::sub::RequestPage{it->record});
  };
  recent_.emplace(
      rows,
      [open](const RowKey& key, const RowText& row, std::size_t position) {
        auto* w = new RecentRow(open);
        w->show(key, row, position);
        return w;
      },
      [](QWidget* w, const RowKey& key, const RowText& row, std::size_t position) {
        static_cast<RecentRow*>(w)->show(key, row, position);
      });
  // Each new request pushes the oldest row out as its own comes in on top: building, styling and
  // showing a row cost far more than the request itself, so the row that leaves shows the new one.
  recent_->reuse_rows(true);
  return card;
}

void UsagePage::set_recent() {
  engine::Engine e = zirozuru::app_engine();
  std::vector<gateway::RequestRecord> records = failed_only_ ? failed(e.recent(500)) : e.recent(50);
  const bool none = records.empty();
  std::vector<Shown> shown;
  shown.reserve(records.size());
  std::vector<kit::Keyed<RowKey, RowText>::Item> rows;
  rows.reserve(records.size());
  // How many records before carry each id (records from an old log may have none); the views
  // stay on `records`, which is moved from only once they are all counted.
  std::vector<RowKey> keys;
  keys.reserve(records.size());
  {
    // Ids repeat rarely: equal hashes are where to look.
    std::vector<std::size_t> hashes;
    hashes.reserve(records.size());
    for (const auto& r : records) {
      const std::size_t h = std::hash<std::string_view>{}(r.id);
      std::size_t before = 0;
      for (std::size_t j = 0; j < hashes.size(); ++j)
        if (hashes[j] == h && records[j].id == r.id) ++before;
      hashes.push_back(h);
      keys.emplace_back(r.id, before);
    }
  }
  // A request puts its record on top of the ones shown, in the same order: each record is looked
  // for first right after the last one found.
  std::size_t next = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    auto& r = records[i];
    RowKey& key = keys[i];
    const auto cost = e.request_cost(r);
    std::size_t at = next;
    if (at >= records_.size() || records_[at].key != key) {
      at = 0;
      while (at < records_.size() && records_[at].key != key) ++at;
    }
    // Most rows show what they showed: only the new request's row is formatted.
    const RowText* was = nullptr;
    if (at < records_.size()) {
      next = at + 1;
      if (records_[at].cost == cost && records_[at].record == r) was = recent_->find(key);
    }
    rows.push_back(
        {key, was != nullptr ? *was : std::make_shared<const RequestRow>(request_row(r, cost))});
    shown.push_back(Shown{std::move(key), std::move(r), cost});
  }
  records_ = std::move(shown);
  recent_->set(std::move(rows));
  kit::show_if(no_requests_, none && !failed_only_);
  kit::show_if(no_failures_, none && failed_only_);
  kit::show_if(recent_hint_, !none);
  kit::show_if(recent_->container(), !none);
}

void UsagePage::export_to(std::string what, std::string label) {
  const std::string name = export_name(what, std::time(nullptr));
  engine::CsvSaver save = [name](std::string_view csv) {
    return zirozuru_platform::save_download(name, csv);
  };
  engine::Engine e = zirozuru::app_engine();
  auto pending =
      what == "usage" ? e.save_usage_csv(std::move(save)) : e.save_requests_csv(std::move(save));
  zirozuru_ui::link::await_reply(
      this, window_.data(), std::move(pending),
      [label](UsagePage*, common::Result<engine::SavedCsv> saved, QWidget* window) {
        if (!saved) {
          kit::toast(window, kit::kFailure, saved.message());
          return;
        }
        show_export(window, *saved, label);
      });
}

QWidget* UsagePage::export_card() {
  auto* usage = kit::button("usage-export-usage", "导出用量");
  QObject::connect(usage, &QPushButton::clicked, this, [this] { export_to("usage", "用量"); });
  auto* requests = kit::button("usage-export-requests", "导出最近的请求");
  QObject::connect(requests, &QPushButton::clicked, this,
                   [this] { export_to("requests", "请求记录"); });
  return kit::card(
      {kit::heading("导出"),
       kit::hint(
           "导出成 CSV(可以用表格软件打开)。费用是按现在的价格估算的。请求记录里没有任何对话内容。"),
       kit::flow(8, {usage, requests})});
}

}  // namespace zirozuru::pages::usage_tab
