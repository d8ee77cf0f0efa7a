// Scenes of names that run long without a space, in the narrowest window: providers and routes
// named with 128 characters, Latin and Chinese, models as long, on every page that lists them.

#include "app_scenes.hpp"

#include "codec/codec.hpp"
#include "kit/feedback.hpp"
#include "model/config_json.hpp"
#include "shell/shell.hpp"
#include "window/window.hpp"

#include <QAbstractButton>
#include <QString>

#include <fstream>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {
namespace {

using zirozuru_ui::shots::Scene;

// Writes a configuration of two providers and two routes with names of 128 characters, then shows
// the pages that list them at the minimum window width. Every scene here has seed_long_names() as
// its preparation, which writes config.json into the data directory, so no scene saves anything
// through the engine. Pages that are tabs are opened while the shell is built, sub-pages
// afterwards in the window. Other scenes share the name builders and the seeded ids.
constexpr qsizetype kLongName = 128;

// Repeats the filler after the start, one character at a time, until the name is full. "Acme"
// leaves room for 124 characters: the Latin filler of 44 twice, then its first 36. The filler must
// not be empty, as its size is the divisor.
std::string filled(std::string_view start, const QString& filler) {
  QString name = QString::fromUtf8(start.data(), static_cast<qsizetype>(start.size()));
  for (qsizetype i = 0; name.size() < kLongName; ++i) name += filler[i % filler.size()];
  // Cuts a start that is itself longer than the limit; otherwise the name already has the right
  // length.
  return name.left(kLongName).toStdString();
}

model::ModelCfg model_named(std::string id) {
  model::ModelCfg m;
  m.id = std::move(id);
  return m;
}

shell::Shell* shell_in(zirozuru_ui::kit::Root& root) {
  return qobject_cast<shell::Shell*>(root.content());
}

QSize narrowest(int height) { return {zirozuru_ui::window::kMinimumWidth, height}; }

}  // namespace

std::string long_latin_name(std::string_view start) {
  return filled(start, u"InternalRelayForTheWholeDepartment0123456789"_s);
}

std::string long_chinese_name(std::string_view start) {
  return filled(start, u"公司内部按部门计费的中转站测试环境和正式环境共用同一个入口"_s);
}

void seed_long_names(const std::filesystem::path& dir) {
  // Written as the file holds them: a name that long never came through the forms, which cut it,
  // but from another device or a hand-edited configuration.
  model::Config c;
  model::Provider latin;
  // A fixed id, so the routes below and the share scenes can name this provider without looking it
  // up.
  latin.id = std::string(kLongLatinProvider);
  latin.name = long_latin_name("Acme");
  latin.api_keys = {"sk-long-seed-0000000000000000"};
  latin.models = {model_named(long_latin_name("gpt4oPreview")),
                  model_named("gpt-4o"),
                  model_named("gpt-4o-mini"),
                  model_named("o3"),
                  model_named(long_latin_name("claudeSonnet45Thinking")),
                  model_named("claude-sonnet-4-5"),
                  model_named("deepseek-chat"),
                  model_named("qwen3-coder-plus"),
                  model_named("internalcoder" + std::string(48, 'x') + "20260520"),
                  model_named("gemini-2.5-pro"),
                  model_named("kimi-k2"),
                  model_named("glm-4.5"),
                  model_named("deepseek-reasoner")};
  model::Provider chinese;
  chinese.id = std::string(kLongChineseProvider);
  chinese.name = long_chinese_name("中转");
  chinese.api_keys = {"sk-long-seed-1111111111111111"};
  chinese.models = {model_named("gpt-4.1"), model_named(long_latin_name("doubaoSeed16")),
                    model_named("qwen-max")};
  // The list takes copies, so both providers can still be read for the routes below.
  c.providers = {latin, chinese};

  model::Route weighted;
  weighted.id = std::string(kLongLatinRoute);
  weighted.name = long_latin_name("route");
  weighted.strategy = model::Strategy::weighted;
  // Targets take their models by position: the first Latin model here and the second Chinese one
  // in the next route are the long names. Reordering the model lists would change what the routes
  // show.
  weighted.targets = {{latin.id, latin.models[0].id, 3}, {chinese.id, "", 1}};
  model::Route chinese_route;
  chinese_route.id = "r-long-chinese";
  chinese_route.name = long_chinese_name("路由");
  chinese_route.sticky_minutes = 30;
  chinese_route.targets = {{chinese.id, chinese.models[1].id, 1}, {latin.id, "", 1}};
  c.routes = {weighted, chinese_route};
  // The directory has to exist first, because opening an output stream does not create it.
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // anything reads it.
  std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << codec::to_pretty(c);
}

void register_long_name_scenes(zirozuru_ui::shots::Registry& registry) {
  // Makes a scene's first function for a given tab. The tab is captured by value because the
  // function runs after at() has returned.
  const auto at = [](shell::Tab tab) {
    return [tab] {
      auto* s = scene_shell();
      s->show_tab(tab);
      return s;
    };
  };
  registry.add(Scene{
      "providers-long-names", at(shell::Tab::providers), {}, seed_long_names, narrowest(740)});
  registry.add(Scene{"routes-long-names", at(shell::Tab::providers),
                     [](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       // The routes lie behind the second segment of the providers tab, so it is
                       // clicked once the page exists.
                       if (auto* segment = s->page_on_screen()->findChild<QAbstractButton*>(
                               u"providers-segment-1"_s))
                         segment->click();
                     },
                     seed_long_names, narrowest(1100)});
  // Sub-pages are opened in the window, as a user opens them.
  const auto opened = [](shell::Tab tab, shell::Push what) {
    // Both values are copied into the function, which runs long after opened() has returned.
    return [tab, what](zirozuru_ui::kit::Root& root) {
      auto* s = shell_in(root);
      if (s == nullptr) return;
      s->show_tab(tab);
      s->push(what);
    };
  };
  registry.add(
      Scene{"route-form-long-names", [] { return scene_shell(); },
            opened(shell::Tab::providers, shell::sub::RouteForm{std::string(kLongLatinRoute)}),
            seed_long_names, narrowest(1500)});
  registry.add(Scene{"prices-long-names", [] { return scene_shell(); },
                     opened(shell::Tab::usage, shell::sub::PricesPage{}), seed_long_names,
                     narrowest(2400)});
  registry.add(
      Scene{"overview-long-names", at(shell::Tab::overview), {}, seed_long_names, narrowest(3260)});
}

}  // namespace zirozuru::shots
