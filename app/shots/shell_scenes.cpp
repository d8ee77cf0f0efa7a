#include "app_scenes.hpp"

#include "kit/feedback.hpp"
#include "shell/shell.hpp"

#include <QLineEdit>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {

shell::Shell* scene_shell() {
  shell::Seams seams;
  seams.update_check = [](shell::Shell*, QWidget*) {};
  return new shell::Shell(nullptr, std::move(seams));
}

void register_shell_scenes(zirozuru_ui::shots::Registry& registry) {
  using zirozuru_ui::shots::Scene;
  const auto shell_in = [](zirozuru_ui::kit::Root& root) {
    return qobject_cast<shell::Shell*>(root.content());
  };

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
                       if (auto* field =
                               s->page_on_screen()->findChild<QLineEdit*>(u"provider-name"_s))
                         field->setText(QStringLiteral("我的中转站(改了一半)"));
                       shell::Nav(s).leave();
                     },
                     {},
                     QSize(1060, 740)});
}

}  // namespace zirozuru::shots
