#include "pages/usage.hpp"

#include "common/log.hpp"
#include "fmt/fmt.hpp"
#include "kit/kit.hpp"
#include "link/engine_handle.hpp"
#include "link/pulse.hpp"
#include "pages/figures.hpp"
#include "pages/request.hpp"
#include "platform.hpp"
#include "util/money.hpp"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

namespace zirozuru::pages::usage {
namespace {

namespace kit = zirozuru_ui::kit;
using util::compact_number;

auto log() { return common::logger_for("zirozuru::pages::usage"); }

QWidget* header(QWidget* left, QWidget* right) {
  auto* row = kit::line(8, {left});
  kit::stretch(row);
  kit::add(row, right);
  return row;
}

// A whole request row that opens its detail: a button drawn as the row itself, with a faint fill
// under the pointer.
class RowButton : public QAbstractButton {
 public:
  explicit RowButton(const QString& id) {
    setObjectName(id);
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
    if (!underMouse()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = palette().color(QPalette::Midlight);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(rect(), 6, 6);
  }
};

QWidget* request_row(std::size_t index, const gateway::RequestRecord& r, std::optional<std::uint64_t> cost,
                     shell::Nav nav) {
  auto* row = new RowButton(kit::indexed("usage-row", index));
  row->setAccessibleName(QString::fromStdString(request_title(r)));
  auto* layout = new QVBoxLayout(row);
  layout->setContentsMargins(0, 8, 0, 8);
  layout->setSpacing(3);

  auto* top = kit::line(8, {kit::hint(zirozuru_ui::fmt::time_of_day(r.ts / 1000))});
  auto* title = kit::ellipsis(kit::strong(request_title(r)));
  qobject_cast<QBoxLayout*>(top->layout())->addWidget(title, 1);
  if (!r.masked.empty()) kit::add(top, kit::badge("已遮蔽", 3));
  kit::add(top, request::status_badge(r.status));
  layout->addWidget(top);
  layout->addWidget(kit::hint(request_line(r, cost)));
  if (!r.error.empty()) layout->addWidget(kit::hint(r.error));
  QObject::connect(row, &QAbstractButton::clicked, row, [nav, r] { nav.push(shell::sub::RequestPage{r}); });
  return row;
}

}  // namespace

std::vector<std::string> range_options() { return {"今天", "近 7 天", "近 30 天", "全部"}; }

std::string average_first_byte(const ::usage::Totals& total) {
  const auto& c = total.cell;
  const std::uint64_t ok = c.errors > c.requests ? 0 : c.requests - c.errors;
  return zirozuru_ui::fmt::duration(ok == 0 ? 0 : c.ttfb_ms / ok);
}

std::string provider_label(std::string_view id, const model::Config& config) {
  if (id.empty()) return "没选到服务商(出错的请求)";
  for (const auto& p : config.providers)
    if (p.id == id) return p.name;
  return "已删除的服务商";
}

std::string model_label(std::string_view name) { return std::string(name); }

std::vector<Point> chart_points(const ::usage::Report& report, bool cost) {
  std::vector<Point> out;
  out.reserve(report.days.size());
  for (std::size_t i = 0; i < report.days.size(); ++i) {
    const auto& [day, cell] = report.days[i];
    std::uint64_t value = cell.input + cell.output;
    if (cost) value = i < report.day_costs.size() ? report.day_costs[i].first : 0;
    out.push_back({day.size() > 5 ? day.substr(5) : day, value});
  }
  return out;
}

std::string chart_hint(const std::vector<Point>& points, bool cost) {
  std::uint64_t sum = 0;
  const Point* peak = nullptr;
  for (const auto& p : points) {
    sum += p.value;
    if (peak == nullptr || p.value >= peak->value) peak = &p;
  }
  if (peak == nullptr || peak->value == 0) return "这段时间没有用量";
  const auto text = [cost](std::uint64_t v) { return cost ? util::money(v) : compact_number(v); };
  return fmt::format("峰值 {}({}) · 日均 {}", text(peak->value), peak->label, text(sum / points.size()));
}

std::vector<Share> share_order(std::vector<Share> shares) {
  std::stable_sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
    return a.group.totals.cell.input + a.group.totals.cell.output > b.group.totals.cell.input + b.group.totals.cell.output;
  });
  return shares;
}

std::string share_text(const ::usage::Totals& t) {
  return fmt::format("{} 次 · {} tokens · {}", compact_number(t.cell.requests),
                     compact_number(t.cell.input + t.cell.output), money_plus(t.cost, t.unpriced));
}

std::string request_title(const gateway::RequestRecord& r) {
  if (!r.upstream_model.empty() && r.upstream_model != r.model) return fmt::format("{} → {}", r.model, r.upstream_model);
  return r.model;
}

std::string request_line(const gateway::RequestRecord& r, std::optional<std::uint64_t> cost) {
  std::string line = fmt::format("{} · 输入 {} 输出 {} · {}", r.provider_name, compact_number(r.input),
                                 compact_number(r.output), zirozuru_ui::fmt::duration(r.latency_ms));
  if (cost) line += " · " + util::money(*cost);
  if (!r.key.empty()) line = r.key + " · " + line;
  if (!r.tool.empty()) line = r.tool + " · " + line;
  if (r.attempts > 1) line += fmt::format(" · 试了 {} 次", r.attempts);
  if (r.estimated) line += " · 估算";
  return line;
}

std::vector<gateway::RequestRecord> failed(const std::vector<gateway::RequestRecord>& records) {
  std::vector<gateway::RequestRecord> out;
  for (const auto& r : records) {
    if (out.size() == 50) break;
    if (r.status < 200 || r.status > 299) out.push_back(r);
  }
  return out;
}

std::string export_name(std::string_view what, std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("zirozuru-{}-{}.csv", what, stamp);
}

void export_csv(QWidget* window, std::string_view what, const std::string& csv, std::string_view label) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(csv));
  const std::string name = export_name(what, std::time(nullptr));
  auto saved = zirozuru_platform::save_download(name, csv);
  if (!saved) {
    // The CSV is on the clipboard all the same; the reason only matters to whoever reads the log.
    log()->warn("{}没有存进「下载」文件夹:{}", label, saved.message());
    kit::toast(window, kit::kSuccess, fmt::format("已复制{}(CSV)", label));
    return;
  }
  const std::filesystem::path path(*saved);
  const std::string file = path.has_filename() ? path.filename().string() : *saved;
  kit::toast(window, kit::kSuccess,
             QString::fromUtf8(fmt::format("已复制{},并存到「下载」文件夹:", label)) +
                 QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
}

UsagePage::UsagePage(shell::Nav nav, QWidget* window) : Page("usage-page"), nav_(nav), window_(window) {
  refresh();
  zirozuru_ui::link::follow(this);
}

void UsagePage::refresh() { replace_content(this, build()); }

void UsagePage::clear() {
  zirozuru::engine().clear_usage();
  kit::toast(window_, kit::kSuccess, "已清空");
  refresh();
}

QWidget* UsagePage::build() {
  engine::Engine e = zirozuru::engine();
  const ::usage::Report report = e.usage_report(static_cast<std::uint8_t>(std::min(range_, 3u)));
  const ::usage::Totals& t = report.total;
  const model::Config config = e.config();

  auto* body = kit::column(16);
  kit::add(body, kit::figure("用量"));
  std::vector<kit::Text> ranges;
  for (const auto& r : range_options()) ranges.emplace_back(r);
  auto* range = new kit::Segmented("usage-range", ranges, static_cast<int>(range_), [this](int picked) {
    range_ = static_cast<unsigned>(picked);
    refresh();
  });
  auto* range_line = kit::line(8, {range});
  kit::stretch(range_line);
  kit::add(body, range_line);

  {
    auto* tiles = kit::tiles(12);
    const auto tile = [tiles](const char* id, kit::Text label, kit::Text value, std::optional<kit::Text> note) {
      auto* stat = kit::stat(std::move(label), std::move(value), std::move(note));
      stat->setObjectName(id);
      // Six tiles sit in two rows of three on a wide page rather than five and a lonely sixth.
      stat->setMinimumWidth(232);
      kit::add(tiles, stat);
    };
    tile("usage-stat-requests", "请求", compact_number(t.cell.requests),
         kit::Text("成功率 " + success_rate(t.cell.requests, t.cell.errors)));
    tile("usage-stat-cost", "估算费用", money_plus(t.cost, t.unpriced),
         kit::Text(t.unpriced == 0 ? std::string("按现在的价格估算")
                                   : fmt::format("另有 {} 次请求没有价格", compact_number(t.unpriced))));
    tile("usage-stat-input", "输入", compact_number(t.cell.input), kit::Text("缓存命中 " + compact_number(t.cell.cached)));
    tile("usage-stat-output", "输出", compact_number(t.cell.output), std::nullopt);
    tile("usage-stat-charged", "计费用量", compact_number(t.cell.charged), kit::Text("按各模型的倍率折算"));
    tile("usage-stat-ttfb", "平均首字", average_first_byte(t), std::nullopt);
    kit::add(body, tiles);
  }

  if (t.unpriced > 0) {
    auto* go = kit::button("usage-prices", "去定价");
    QObject::connect(go, &QPushButton::clicked, go, [nav = nav_] { nav.push(shell::sub::PricesPage{}); });
    auto* row = kit::line(10);
    auto* text = kit::text(fmt::format("有 {} 次成功的请求没有价格,费用合计不含它们,实际比上面的数字多。",
                                       compact_number(t.unpriced)));
    text->setMinimumWidth(0);
    text->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    qobject_cast<QBoxLayout*>(row->layout())->addWidget(text, 1);
    kit::add(row, go);
    auto* box = kit::notice(1, row);
    box->setObjectName("usage-unpriced");
    kit::add(body, box);
  }

  if (report.days.size() > 1) {
    const bool cost = metric_ == 1;
    auto* metric = new kit::Segmented("usage-metric", {kit::Text("Token"), kit::Text("费用")}, static_cast<int>(metric_),
                                      [this](int picked) {
                                        metric_ = static_cast<unsigned>(picked);
                                        refresh();
                                      });
    const auto points = chart_points(report, cost);
    std::vector<kit::BarItem> bars;
    for (const auto& p : points) bars.push_back({p.label, p.value});
    auto* chart = kit::bars(std::move(bars), 96);
    chart->setObjectName("usage-chart");
    auto* note = kit::hint(chart_hint(points, cost));
    note->setObjectName("usage-chart-hint");
    kit::add(body, kit::card({header(kit::heading("每天"), metric), chart, note}));
  }

  const auto share_card = [](std::string_view id, kit::Text title, std::vector<Share> shares) {
    auto* card = kit::card({kit::heading(std::move(title))});
    shares = share_order(std::move(shares));
    if (shares.empty()) {
      kit::add(card, kit::hint("这段时间没有请求"));
      return card;
    }
    const auto sum = [](const Share& s) { return s.group.totals.cell.input + s.group.totals.cell.output; };
    const double largest = static_cast<double>(std::max<std::uint64_t>(sum(shares.front()), 2));
    for (std::size_t i = 0; i < shares.size(); ++i) {
      auto* text = kit::hint(share_text(shares[i].group.totals));
      text->setObjectName(kit::indexed(std::string(id) + "-text", i));
      kit::add(card, kit::column(6, {kit::row(shares[i].label, text),
                                     kit::progress(kit::indexed(id, i).toStdString(),
                                                   std::min(1.0, static_cast<double>(sum(shares[i])) / largest))}));
    }
    return card;
  };
  {
    std::vector<Share> shares;
    for (const auto& g : report.providers) shares.push_back({provider_label(g.name, config), g});
    kit::add(body, share_card("usage-provider", "按服务商", std::move(shares)));
  }
  {
    std::vector<Share> shares;
    for (const auto& g : report.models) shares.push_back({model_label(g.name), g});
    kit::add(body, share_card("usage-model", "按模型", std::move(shares)));
  }

  kit::add(body, recent_card());
  kit::add(body, export_card());
  return body;
}

QWidget* UsagePage::recent_card() {
  engine::Engine e = zirozuru::engine();
  QWidget* window = window_.data();
  auto* clear_button = kit::button("usage-clear", "清空用量", kit::Style::ghost, kit::Size::small);
  QPointer<UsagePage> self(this);
  QObject::connect(clear_button, &QPushButton::clicked, clear_button, [window, self] {
    kit::confirm(window, "清空用量记录?", "统计和最近的请求都会清掉,不能恢复。分享给别人的访问码的用量不受影响。", "清空",
                 true, [self](QWidget*) {
                   if (self) self->clear();
                 });
  });
  auto* card = kit::card({header(kit::heading("最近的请求"), clear_button)});
  auto* only_failed = kit::toggle("usage-failed", "只看失败的", failed_only_, [this](bool on) {
    failed_only_ = on;
    refresh();
  });
  auto* switch_line = kit::line(8, {only_failed});
  kit::stretch(switch_line);
  kit::add(card, switch_line);

  const std::vector<gateway::RequestRecord> records = failed_only_ ? failed(e.recent(500)) : e.recent(50);
  if (records.empty()) {
    kit::add(card, failed_only_ ? kit::section("没有失败的请求", "最近记下的请求里没有失败的。")
                                : kit::section("还没有请求", "把工具指向本地网关之后,每次请求会出现在这里(不含对话内容)。"));
    return card;
  }
  kit::add(card, kit::hint("点一条看详情:试过哪些服务商、费用、遮蔽了什么。"));
  auto* rows = kit::column(0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) kit::add(rows, kit::divider());
    kit::add(rows, request_row(i, records[i], e.request_cost(records[i]), nav_));
  }
  kit::add(card, rows);
  return card;
}

QWidget* UsagePage::export_card() {
  QWidget* window = window_.data();
  auto* usage = kit::button("usage-export-usage", "导出用量");
  QObject::connect(usage, &QPushButton::clicked, usage,
                   [window] { export_csv(window, "usage", zirozuru::engine().export_usage_csv(), "用量"); });
  auto* requests = kit::button("usage-export-requests", "导出最近的请求");
  QObject::connect(requests, &QPushButton::clicked, requests,
                   [window] { export_csv(window, "requests", zirozuru::engine().export_requests_csv(), "请求记录"); });
  return kit::card({kit::heading("导出"),
                    kit::hint("导出成 CSV(可以用表格软件打开)。费用是按现在的价格估算的。请求记录里没有任何对话内容。"),
                    kit::flow(8, {usage, requests})});
}

}  // namespace zirozuru::pages::usage
