/*
 * Builds sample pages from the kit's widgets and registers them as scenes to be drawn as pictures.
 * A builder stacks cards in a column and passes it to scene_page, which makes it scrollable; the
 * registration adds a name, a window size and, for toasts and dialogs, a step that runs once the
 * window is shown. In run.cpp each scene gets its own process per theme, where the builder runs
 * after the engine has started and the theme is set. The same run looks for cut or overflowing
 * widgets and counts them as a failure, so the long and extreme sample values here also test the
 * layout.
 */
#include "form/form.hpp"
#include "kit/kit.hpp"
#include "shots.hpp"

#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

namespace zirozuru_ui::shots {
namespace {

QWidget* blocks() {
  using namespace kit;
  auto* page = column(16);

  auto* text_card = card({heading("文字样式"),
                          text("正文:网关在 127.0.0.1:18800 上服务,客户端填这个地址就能用。"),
                          strong("加粗:今天的请求"), figure("¥ 12.80"),
                          mono("sk-zz-3f9a…c21e  http://127.0.0.1:18800/v1"),
                          hint("说明文字:改动会在几秒内同步到其他设备。")});
  add(page, text_card);

  auto* tones = card({heading("色调")});
  add(tones, flow(8, {badge("已连接", Tone::success), badge("等待中", Tone::warning),
                      badge("失败", Tone::danger), badge("进行中", Tone::accent),
                      badge("已停用", Tone::muted)}));
  add(tones, notice(Tone::success, "自检通过:网关、服务商和模型都正常。"));
  add(tones, notice(Tone::warning, "有 2 个 Key 正在冷却,稍后会自动恢复。"));
  add(tones, notice(Tone::danger, "没有通:上游返回 401,请检查 API Key。"));
  add(tones, notice(Tone::accent, "正在同步配置……"));
  add(tones, notice(Tone::muted, "网关已关闭,客户端暂时连不上。"));
  add(page, tones);

  add(page, tiles(12, {stat("今日请求", "1,284", QStringLiteral("成功率 99.2%")),
                       stat("今日花费", "$3.42"),
                       stat("输入 token", "2,318,004", QStringLiteral("输出 412,880"))}));

  auto* rows = card({heading("行与分隔")});
  add(rows, row("地址", mono("http://127.0.0.1:18800")));
  add(rows, divider());
  add(rows, row("状态", badge("运行中", Tone::success)));
  add(rows, divider());
  // A name far wider than the card. If it were laid out at full width, overflows() would report it
  // and the scene would fail.
  auto* long_name = ellipsis(text(
      "claude-3-7-sonnet-20250219-thinking-extended-output-128k-preview-long-model-name-with-a-suffix-that-keeps-going-and-going"));
  add(rows, row("模型", long_name));
  add(page, rows);

  auto* controls = card({heading("控件")});
  auto* buttons =
      flow(8, {button("kit-primary", "保存", Style::primary), button("kit-default", "测试连接"),
               button("kit-ghost", "‹ 返回", Style::ghost, Size::small),
               button("kit-danger", "删除", Style::danger)});
  // Kept in a variable because it has to be disabled after it is made. It has the style of the
  // first button, so the picture shows both states of it.
  auto* disabled = button("kit-disabled", "检查中…", Style::primary);
  disabled->setEnabled(false);
  add(buttons, disabled);
  add(controls, buttons);
  add(controls, with_hint(toggle("kit-switch-on", "开机时启动", true, nullptr),
                          "登录后在后台启动网关,不打开窗口。"));
  add(controls, toggle("kit-switch-off", "局域网访问", false, nullptr));
  add(controls, line(12, {new Segmented("kit-segmented", {"今天", "近 7 天", "近 30 天", "全部"}, 1,
                                        nullptr)}));
  add(controls,
      form::labelled_select(
          "策略", form::select("kit-select", {{"order", "按顺序"}, {"weight", "按权重"}}, 0)));
  // The 62% in the texts and the fraction 0.62 are written separately, so they have to be changed
  // together.
  add(controls, column(6, {hint("额度用了 62%"), progress("kit-progress", "额度用了 62%", 0.62)}));
  auto* chips = flow(6);
  const char* models[] = {"gpt-4o",           "gpt-4o-mini",   "claude-3-5-sonnet",
                          "gemini-2.0-flash", "deepseek-chat", "qwen-max"};
  // The chips share one id, and the index tells them apart.
  for (std::size_t i = 0; i < std::size(models); ++i)
    add(chips, button("model-chip", i, models[i], Style::standard, Size::small));
  add(controls, chips);
  add(page, controls);

  add(page, card({section("还没有服务商", "添加一个服务商,或者从已装的编程工具里导入。")}));
  return scene_page(page);
}

QWidget* bar_charts() {
  using namespace kit;
  auto* page = column(16);
  std::vector<BarItem> days;
  // Days 3 and 10 are 0, so the chart has to keep a place for days without a bar between the
  // others.
  const std::uint64_t values[] = {120, 340, 0, 560,  410, 90,  880,
                                  760, 300, 0, 1240, 980, 450, 1320};
  // The day is padded to two digits: i = 0 gives "12-01" and i = 13 gives "12-14".
  for (std::size_t i = 0; i < std::size(values); ++i)
    days.push_back(
        {QStringLiteral("12-%1").arg(i + 1, 2, 10, QLatin1Char('0')).toStdString(), values[i]});
  add(page, card({heading("近 14 天请求"), bars(days, 96)}));
  std::vector<BarItem> nine;
  // The values grow from 3 to 67 (3 + 8 * 8). With nine bars there is an exact middle one, the
  // fifth, for the middle label.
  for (int i = 0; i < 9; ++i)
    nine.push_back({std::to_string(i + 1) + " 日", static_cast<std::uint64_t>(3 + i * i)});
  add(page, card({heading("9 天(首、中、末标签)"), bars(nine, 72)}));
  // The edge cases of scaling: a single bar, a chart whose largest value is 0 and so cannot be
  // divided by, and a value next to one 100000 times as large.
  add(page, tiles(12, {card({strong("只有一天"), bars({{"今天", 42}}, 72)}),
                       card({strong("全是 0"), bars({{"周一", 0}, {"周二", 0}, {"周三", 0}}, 72)}),
                       card({strong("一大一小"), bars({{"昨天", 1}, {"今天", 100000}}, 72)})}));
  // With an empty list there is no largest value and no first or last label to read.
  add(page, card({strong("没有数据"), bars({}, 72)}));
  return scene_page(page);
}

QWidget* form_scene() {
  using namespace kit;
  auto* page = column(16);
  auto* c = card({heading("新建访问密钥")});
  // Making a field does not yet place it: the rows appear in the order of the add calls with
  // show() further down.
  auto name = form::text_field(c, "key-name", "名称(方便认出是谁在用)", "如「家里的笔记本」",
                               form::Plain{});
  auto models = form::text_field(c, "key-models",
                                 "能用的模型(每行一个,可以写 * 通配,如 claude-*;留空 = 全部)", "",
                                 form::Lines{2});
  auto cost =
      form::text_field(c, "key-cost", "费用额度,美元(估算;留空 = 不限)", "如 5", form::Number{});
  auto email = form::text_field(c, "me-email", "邮箱", "name@example.com", form::Email{});
  auto proxy = form::text_field(c, "provider-proxy", "代理(留空则用「我的」里的全局设置)",
                                "http://127.0.0.1:7890", form::Url{});
  // Two fields are filled and three stay empty, so the picture holds both states.
  name.set_text("家里的笔记本");
  models.set_text("claude-*\ngpt-4o");
  add(c, name.show());
  add(c, models.show());
  add(c, cost.show());
  add(c, email.show());
  add(c, proxy.show());
  add(c,
      form::labelled_select(
          "额度的周期",
          form::select("key-period", {{"day", "每天"}, {"week", "每周"}, {"month", "每月"}}, 2)));
  auto* actions = line(8);
  // Added before the buttons, the stretch takes the free width and pushes them to the right end of
  // the line.
  stretch(actions);
  add(actions, button("key-cancel", "取消"));
  add(actions, button("key-save", "保存", Style::primary));
  add(c, actions);
  add(page, c);
  return scene_page(page);
}

// A plain page for the scenes whose subject lies on top of it: the toast and both confirmations.
QWidget* backdrop() {
  using namespace kit;
  auto* page = column(16);
  add(page, card({heading("我的"), row("账号", text("me@example.com")), divider(),
                  row("设备", text("家里的笔记本")), alone(button("me-export", "复制配置"))}));
  add(page, card({heading("导入配置"), hint("把导出的配置粘贴在下面,再点导入。"),
                  alone(button("me-import-run", "导入", Style::primary))}));
  return scene_page(page);
}

}  // namespace

// The name is also how scenes are picked with --scene and how the picture is called: "kit-bars"
// gives kit-bars-light.png and kit-bars-dark.png. A scene's own process finds it by name alone, so
// names must not repeat.
void register_kit_scenes(Registry& registry) {
  // The height decides how much of the page is seen: what lies below the window's bottom is
  // scrolled out of the picture, and overflows() does not report it. A page that grows may need a
  // larger size here.
  registry.add({"kit-blocks", blocks, nullptr, nullptr, QSize(900, 1580)});
  registry.add({"kit-bars", bar_charts, nullptr, nullptr, QSize(900, 760)});
  registry.add({"kit-form", form_scene, nullptr, nullptr, QSize(900, 640)});
  registry.add({"kit-toast", backdrop,
                [](kit::Root& root) {
                  // run_child calls this about 150 ms after the window is shown and waits at least
                  // another 350 ms before it takes the picture, so a message has to stay up longer
                  // than that to be seen.
                  kit::toast(root.window(), kit::kFailure,
                             "连接失败:上游返回 401(Key 不对或已过期)");
                  kit::copy(root.window(), "{}", "配置");
                },
                nullptr, QSize(900, 640)});
  registry.add(
      {"kit-confirm", backdrop,
       [](kit::Root& root) {
         // Nobody answers the dialog, so the callback has nothing to do. The call must return with
         // the dialog still open: compose() looks for open confirmations afterwards and paints
         // them over the picture of the window.
         kit::confirm(
             root.window(), "导入这份配置?",
             "id 相同的服务商会被覆盖,同名的路由会被替换,别的不动。导入后可以在「服务商」里检查。",
             "导入", kit::Risk::replaces, [](QWidget*) {});
       },
       nullptr, QSize(900, 640)});
  registry.add(
      {"kit-confirm-danger", backdrop,
       [](kit::Root& root) {
         // The same setup with the other risk level, so that the two pictures can be compared.
         kit::confirm(
             root.window(), "删除这个服务商?",
             "它的 Key 和模型会一起删掉;引用它的路由目标会失效。登录了账号的话,其他设备上也会删除。",
             "删除", kit::Risk::destroys, [](QWidget*) {});
       },
       nullptr, QSize(900, 640)});
}

}  // namespace zirozuru_ui::shots
