/*
 * Builds and runs the page on which one route and its list of targets are edited. The constructor
 * copies the providers, fills the widgets from the stored route and makes one Row per target.
 * Handlers that change a choice, a switch or rows_ then queue render(), which derives titles, card
 * order, visibility and model chips afresh from that state. The order of rows_ is what the page
 * shows, what snapshot() writes and what save() hands on. On saving, the texts pass through read()
 * and then the engine, and a refusal by either leaves the page open with its message.
 */
#include "forms/route.hpp"

#include "forms/route_text.hpp"
#include "kit/kit.hpp"
#include "kit/update.hpp"
#include "labels/labels.hpp"
#include "link/engine_handle.hpp"
#include "link/reply.hpp"

#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <fmt/format.h>

#include <algorithm>

namespace zirozuru::forms::route {
namespace {

namespace kit = zirozuru_ui::kit;
namespace form = zirozuru_ui::form;

// Nothing chosen gives an empty text, so snapshot() still writes a part for the select and the
// later parts keep their places.
std::string chosen_or_empty(const QComboBox* select) {
  return form::chosen(select).value_or(std::string());
}

}  // namespace

RouteForm::RouteForm(shell::Nav nav, QWidget* window, std::optional<std::string> route_id)
    : EditPage(nav, window, "route-form"), route_id_(std::move(route_id)) {
  const model::Config config = zirozuru::app_engine().config();
  providers_ = config.providers;
  model::Route route;
  if (route_id_) {
    auto it = std::find_if(config.routes.begin(), config.routes.end(),
                           [&](const model::Route& r) { return r.id == *route_id_; });
    if (it != config.routes.end()) route = *it;
  }
  enabled_ = route.enabled;

  name_ = form::text_field(this, "route-name", "请求里的模型名(可以写 * 通配,如 claude-*)",
                           "gpt-4o", form::Plain{});
  name_.set_text(route.name);
  strategy_ =
      form::select("route-strategy", labels::strategy_options(), static_cast<int>(route.strategy));
  connect(strategy_, &QComboBox::currentIndexChanged, this, [this] { render_later(); });
  sticky_ = form::text_field(this, "route-sticky", "会话保持(分钟,留空或 0 = 不保持)", "如 30",
                             form::Number{});
  // A stored 0 leaves the field empty, which the label explains as no stickiness; 30 is shown as
  // "30".
  if (route.sticky_minutes != 0) sticky_.set_text(std::to_string(route.sticky_minutes));

  begin(route_id_ ? "编辑路由" : "添加路由");

  sticky_block_ = kit::column(
      4,
      {sticky_.show(),
       kit::hint("同一个会话在这段时间里优先回到上次成功的那个服务商,让厂商那边的提示缓存能命中、"
                 "省钱省时间。会话靠请求里的会话标识认出来。")});
  QWidget* top = kit::card({name_.show(), form::labelled_select("策略", strategy_), sticky_block_});
  // For a screen reader, when the keyboard waits on the card (the sticky field hidden under it).
  kit::set_name(top, "路由");
  // A new route gets no switch: enabled_switch_ stays null, which render() tests for, and enabled_
  // keeps the value of a default Route.
  if (route_id_) {
    enabled_switch_ = kit::toggle("route-enabled", "启用", enabled_, [this](bool on) {
      enabled_ = on;
      render_later();
    });
    kit::add(top, enabled_switch_);
  }
  add(top);

  rows_box_ = kit::column(16);
  // For a screen reader, when the keyboard waits on the column (a removed target's card was
  // where it stood).
  kit::set_name(rows_box_, "目标列表");
  add(rows_box_);
  for (const auto& t : route.targets) add_row(&t);
  // With no stored target the form opens with one blank row. Together with the disabled remove
  // button on a sole row, this keeps at least one card on the page.
  if (route.targets.empty()) add_row(nullptr);

  auto* add_button = kit::button("route-add-row", "添加目标");
  connect(add_button, &QPushButton::clicked, this, [this] {
    add_row(nullptr);
    render_later();
  });
  add(kit::alone(add_button));

  Footer footer{.prefix = "route", .save = [this] { save(); }};
  if (route_id_) footer.remove = [this] { ask_delete(); };
  end(std::move(footer));

  // The first render runs at once, not deferred: add_row() only collects the cards in rows_, and
  // it is render() that places them in rows_box_ and titles them.
  render();
}

RouteForm::~RouteForm() = default;

// Makes the widgets of one row and appends it to rows_ without placing its card, so callers must
// render afterwards. A null target gives a new row: the first provider, an empty model and weight
// 1.
void RouteForm::add_row(const model::RouteTarget* target) {
  auto row = std::make_unique<Row>();
  // Keys count up and are not handed out again, so a key held by a button's handler can't come to
  // mean another row after a removal.
  row->key = next_key_++;
  const std::uint64_t key = row->key;

  labels::Options options;
  int initial = 0;
  for (std::size_t i = 0; i < providers_.size(); ++i) {
    options.emplace_back(providers_[i].id, providers_[i].name);
    if (target != nullptr && providers_[i].id == target->provider_id) initial = static_cast<int>(i);
  }
  row->provider = form::select(kit::indexed("route-provider", key).toStdString(), options, initial);
  connect(row->provider, &QComboBox::currentIndexChanged, this, [this] { render_later(); });

  row->model = form::text_field(this, kit::indexed("route-model", key).toStdString(),
                                "上游模型(留空 = 原样使用请求里的模型名)", "", form::Plain{});
  row->model.set_text(target != nullptr ? target->model : std::string());
  row->weight = form::text_field(this, kit::indexed("route-weight", key).toStdString(),
                                 "权重(整数)", "1", form::Number{});
  row->weight.set_text(target != nullptr ? std::to_string(target->weight) : std::string("1"));

  row->header = kit::strong("");
  row->up = kit::button("route-row-up", key, "上移", kit::Style::ghost, kit::Size::small);
  // The handler holds the key rather than an index, because the row's position may have changed by
  // the time of the click.
  connect(row->up, &QPushButton::clicked, this, [this, key] { move_up(key); });
  row->remove = kit::destructive(
      kit::button("route-row-remove", key, "移除", kit::Style::ghost, kit::Size::small));
  connect(row->remove, &QPushButton::clicked, this, [this, key] { remove(key); });
  QWidget* header = kit::spread(row->header, kit::line(4, {row->up, row->remove}));

  QWidget* flow = kit::flow(6);
  // The raw pointer outlives the move into rows_ below: the Row sits on the heap behind a
  // unique_ptr, so reordering or growing rows_ moves the pointers and not the Row.
  Row* self = row.get();
  // Chips are keyed by the model's index in the provider's list, with the name as the value. After
  // a change of provider, the last callback relabels a chip for the new name at its index.
  row->picks = std::make_unique<kit::Keyed<std::size_t, std::string>>(
      flow,
      [this, self, key](std::size_t m, const std::string& name, std::size_t) {
        // The id only serves lookup; the click reads the chip's model as it is then.
        auto* chip = kit::chip("route-pick", key * 1000 + m, name);
        connect(chip, &QPushButton::clicked, this, [this, self, key, m] {
          // find() may give null when the index has no model any more; the click then does
          // nothing.
          if (const std::string* model = self->picks->find(m)) pick(key, *model);
        });
        return chip;
      },
      [](QWidget* chip, std::size_t, const std::string& name, std::size_t) {
        kit::set_button(static_cast<QPushButton*>(chip), name);
      });
  row->chips = kit::column(8, {kit::hint("这个服务商的模型,点一下填进去:"), flow});
  row->weight_block = row->weight.show();
  row->card = kit::card({header, form::labelled_select("服务商", row->provider), row->model.show(),
                         row->chips, row->weight_block});
  // One target's card: the focus leaving a control of it never lands on another target's.
  kit::mark_record(row->card);
  rows_.push_back(std::move(row));
}

// Several changes before the deferred call runs share one render, since render_queued_ turns the
// later requests away.
void RouteForm::render_later() {
  if (render_queued_) return;
  render_queued_ = true;
  kit::defer(this, [this] {
    // Cleared before rendering, so a change signalled during render() can queue another pass
    // instead of being dropped.
    render_queued_ = false;
    render();
  });
}

void RouteForm::render() {
  const model::Strategy strategy = read_strategy(form::chosen(strategy_));
  // Priority hides the sticky field but leaves its text in place, so switching back shows it
  // again. read() ignores that text under priority.
  kit::show_if(sticky_block_, strategy != model::Strategy::priority);
  if (enabled_switch_ != nullptr) kit::set_checked(enabled_switch_, enabled_);

  std::vector<QWidget*> cards;
  cards.reserve(rows_.size());
  for (const auto& row : rows_) cards.push_back(row->card);
  // Card order is taken from rows_ here, which is how an added or moved row becomes visible.
  kit::place_rows(rows_box_, cards);
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    Row& row = *rows_[i];
    // Titles count positions from 1 and are independent of keys: the row with key 5 standing first
    // reads "目标 1".
    const std::string title = fmt::format("目标 {}", i + 1);
    kit::set_text(row.header, title);
    // What a screen reader says when the keyboard waits on the card (its "上移" turned off).
    kit::set_name(row.card, title);
    // Every row has them: a screen reader says which target they act on.
    kit::set_name(row.remove, "移除 " + title);
    kit::set_whose(row.up, title);
    kit::set_name(row.provider, "服务商 " + title);
    const QString whose = QString::fromStdString(title);
    kit::set_name(row.model.editor(), QString(row.model.label + QLatin1Char(' ') + whose));
    kit::set_name(row.weight.editor(), QString(row.weight.label + QLatin1Char(' ') + whose));
    // The first row has nothing above it to swap with, and the last remaining row can't be
    // removed.
    kit::set_enabled(row.up, i > 0);
    kit::set_enabled(row.remove, rows_.size() > 1);
    kit::show_if(row.weight_block, strategy == model::Strategy::weighted);

    std::vector<kit::Keyed<std::size_t, std::string>::Item> picks;
    // The lookup goes by id in the form's own copy of the providers. No choice, or a provider
    // without models, leaves picks empty and hides the chips block.
    const auto provider_id = form::chosen(row.provider);
    auto p = std::find_if(providers_.begin(), providers_.end(), [&](const model::Provider& x) {
      return provider_id && x.id == *provider_id;
    });
    if (p != providers_.end())
      for (std::size_t m = 0; m < p->models.size(); ++m) picks.push_back({m, p->models[m].id});
    kit::show_if(row.chips, !picks.empty());
    // Counted here because the next line moves picks away; the loop below needs the number to
    // reach each chip.
    const std::size_t chips = picks.size();
    row.picks->set(std::move(picks));
    // Targets of one provider show the same chips.
    for (std::size_t m = 0; m < chips; ++m)
      if (auto* chip = qobject_cast<QPushButton*>(row.picks->widget(m)))
        kit::set_whose(chip, title);
  }
  kit::show_if(rows_box_, !rows_.empty());
}

// Swaps the row with its predecessor; an unknown key or the first row changes nothing. Only the
// pointers trade places, so widgets, typed texts and keys travel with their row: keys 0, 1, 2
// become 0, 2, 1 after move_up(2).
void RouteForm::move_up(std::uint64_t key) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r->key == key; });
  if (it == rows_.end() || it == rows_.begin()) return;
  std::iter_swap(it, it - 1);
  render_later();
}

void RouteForm::remove(std::uint64_t key) {
  // The iterator advances only past kept rows, since erase() already returns the next one. Keys
  // are unique, so at most one row goes.
  for (auto it = rows_.begin(); it != rows_.end();) {
    if ((*it)->key != key) {
      ++it;
      continue;
    }
    kit::discard((*it)->card);
    it = rows_.erase(it);
  }
  render_later();
}

// Replaces whatever the row's model field held with the chip's name. A key whose row is gone
// matches nothing.
void RouteForm::pick(std::uint64_t key, const std::string& model) {
  for (const auto& row : rows_)
    if (row->key == key) row->model.set_text(model);
  render_later();
}

// Joins the widgets' state with U+001F, so equal edits give equal text. Rows go in their current
// order, so swapping two different targets changes the result; their keys are left out, so a row
// removed and made again alike does not.
std::string RouteForm::snapshot() const {
  std::string out = raw(name_);
  const auto part = [&out](const std::string& s) {
    out += '\x1f';
    out += s;
  };
  part(chosen_or_empty(strategy_));
  part(enabled_ ? "true" : "false");
  part(raw(sticky_));
  for (const auto& row : rows_) {
    part(chosen_or_empty(row->provider));
    part(raw(row->model));
    part(raw(row->weight));
  }
  return out;
}

void RouteForm::save() {
  engine::Engine e = zirozuru::app_engine();
  // The route is looked up again in the engine's present configuration. read() takes only the id
  // from it, so if the route has gone meanwhile, the id of a default Route is used.
  model::Route base;
  if (route_id_) {
    const auto routes = e.config().routes;
    auto it = std::find_if(routes.begin(), routes.end(),
                           [&](const model::Route& r) { return r.id == *route_id_; });
    if (it != routes.end()) base = *it;
  }
  Input input;
  input.name = form::value(name_);
  input.strategy = form::chosen(strategy_);
  input.enabled = enabled_;
  input.sticky = form::value(sticky_);
  // Rows are passed in displayed order, which read() keeps as the order of the targets and uses to
  // number its messages.
  for (const auto& row : rows_)
    input.rows.push_back(
        RowInput{form::chosen(row->provider), form::value(row->model), form::value(row->weight)});

  auto route = read(input, std::move(base));
  if (!route) {
    show_error(route.message());
    render();
    return;
  }
  // The engine may still refuse a route that passed the form's checks; the page then stays open
  // with the texts as they were.
  auto saved = e.save_route(std::move(*route));
  if (!saved) {
    show_error(saved.message());
    render();
    return;
  }
  zirozuru_ui::link::notify_saved(window_, "已保存");
  nav_.back();
}

void RouteForm::ask_delete() {
  if (!route_id_) return;
  kit::confirm(window_, "删除这条路由?", "删除后,请求会回到各服务商里填的模型名。", "删除",
               kit::Risk::destroys, [nav = nav_, id = *route_id_](QWidget*) {
                 zirozuru::app_engine().delete_route(id);
                 nav.back();
               });
}

}  // namespace zirozuru::forms::route
