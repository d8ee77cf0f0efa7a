/*
 * Supplies the shell that scenes in several files start from, and registers scenes of the shell
 * itself: wide, narrow, with a sub page open, leaving an edited form, and with a configuration
 * that could not be written. Most states are reached by a step that runs on the finished shell.
 * The unsaved ones are prepared in the builder instead, because the failed write must come before
 * the shell exists.
 */
#include "app_scenes.hpp"

#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "shell/shell.hpp"

#include <QLineEdit>

#include <filesystem>
#include <system_error>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {

// Each call makes a new shell on the heap and hands it to the caller; nothing here deletes it.
shell::Shell* scene_shell() {
  shell::Seams seams;
  // Replaces the update check with one that does nothing, so a scene does not depend on its
  // answer.
  seams.update_check = [](shell::Shell*, QWidget*) {};
  return new shell::Shell(nullptr, std::move(seams));
}

namespace {

// A provider saved while something stands where "config.json" belongs: the edit is in effect and
// the disk refuses it, as a disk that is full or read-only would.
shell::Shell* unsaved_shell(shell::Tab tab) {
  engine::Engine e = zirozuru::app_engine();
  model::Provider p;
  p.name = "DeepSeek 官方";
  p.base_url = "https://api.deepseek.com";
  p.api_keys = {"sk-shots-0000000000000000"};
  model::ModelCfg m;
  m.id = "deepseek-chat";
  p.models.push_back(m);
  const std::filesystem::path config = e.data_dir() / "config.json";
  // The engine may be writing the file meanwhile: once the folder stands, no write replaces it.
  for (std::error_code ec; !std::filesystem::is_directory(config / "x");) {
    // If the engine writes the file again between these two calls, creating the folder fails and
    // the loop goes round once more. The inner "x" keeps the folder from being empty, and a file
    // cannot be renamed over a folder. Errors land in ec instead of being thrown.
    std::filesystem::remove_all(config, ec);
    std::filesystem::create_directories(config / "x", ec);
  }
  (void)e.save_provider(p);
  (void)e.write_config().wait();
  // Made after the wait above, so the write has already been tried when the shell first appears.
  auto* s = scene_shell();
  s->show_tab(tab);
  return s;
}

}  // namespace

void register_shell_scenes(zirozuru_ui::shots::Registry& registry) {
  using zirozuru_ui::shots::Scene;
  const auto shell_in = [](zirozuru_ui::kit::Root& root) {
    return qobject_cast<shell::Shell*>(root.content());
  };

  // Differs from the next scene in width alone, 1060 against 400, to show both layouts of one
  // shell.
  registry.add(Scene{"shell-wide", [] { return scene_shell(); }, {}, {}, QSize(1060, 740)});
  registry.add(Scene{"shell-narrow", [] { return scene_shell(); }, {}, {}, QSize(400, 740)});
  registry.add(Scene{"shell-sub-narrow",
                     [] { return scene_shell(); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       if (auto* s = shell_in(root)) s->push(shell::sub::KeyForm{});
                     },
                     {},
                     QSize(400, 740)});
  registry.add(Scene{"shell-discard",
                     [] { return scene_shell(); },
                     [shell_in](zirozuru_ui::kit::Root& root) {
                       auto* s = shell_in(root);
                       if (s == nullptr) return;
                       s->show_tab(shell::Tab::providers);
                       s->push(shell::sub::ProviderForm{});
                       // The field is searched for on the page just pushed. Changing its text
                       // gives the form an unsaved edit, which has to exist before leave() is
                       // called below.
                       if (auto* field =
                               s->page_on_screen()->findChild<QLineEdit*>(u"provider-name"_s))
                         field->setText(QStringLiteral("我的中转站(改了一半)"));
                       shell::Nav(s).leave();
                     },
                     {},
                     QSize(1060, 740)});
  registry.add(Scene{"shell-unsaved",
                     [] { return unsaved_shell(shell::Tab::providers); },
                     {},
                     {},
                     QSize(1060, 740)});
  registry.add(Scene{"shell-unsaved-narrow",
                     [] { return unsaved_shell(shell::Tab::overview); },
                     {},
                     {},
                     QSize(400, 740)});
}

}  // namespace zirozuru::shots
