#include "app_scenes.hpp"

#include "kit/feedback.hpp"
#include "link/engine_handle.hpp"
#include "pages/me.hpp"
#include "shell/shell.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#ifdef ZZ_SHOTS_FAKE_CLOUD
#include "support/fake_cloud.hpp"
#endif

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>

using namespace Qt::StringLiterals;

namespace zirozuru::shots {
namespace {

using zirozuru_ui::shots::Scene;

// The whole tab in one picture: tall enough that nothing scrolls.
constexpr QSize kSignedOut{1060, 2800};
constexpr QSize kSignedIn{1060, 3480};

shell::Shell* me_shell() {
  auto* s = scene_shell();
  s->show_tab(shell::Tab::me);
  return s;
}

// A little configuration for the feature-link lines: an access key and a provider whose models
// the price table knows.
void seed_config() {
  engine::Engine e = zirozuru::app_engine();
  model::Provider p;
  p.name = "DeepSeek 官方";
  p.kind = model::Kind::openai_chat;
  p.base_url = "https://api.deepseek.com";
  p.api_keys = {"sk-shots-0000000000000000"};
  for (const char* id : {"deepseek-chat", "deepseek-reasoner"}) {
    model::ModelCfg m;
    m.id = id;
    p.models.push_back(m);
  }
  (void)e.save_provider(p);
  model::ClientKey k;
  k.name = "笔记本上的 Cline";
  (void)e.save_key(k);
  model::Policies policies = e.policies();
  policies.clamp_output = true;
  (void)e.set_policies(policies);
}

// Claude Code's files lie on a disk that does not answer: its row waits for its first read for as
// long as the scene runs.
void hold_claude_reads(engine::Options& o) {
  o.agent_status = [](agents::Tool tool, const std::filesystem::path& dir, std::uint16_t port,
                      std::string_view key) {
    if (tool == agents::Tool::claude_code) {
      // Never freed: the read still waits while the process ends.
      static auto* mu = new std::mutex;
      static auto* never = new std::condition_variable;
      std::unique_lock lock(*mu);
      never->wait(lock, [] { return false; });
    }
    return agents::status(tool, dir, port, key);
  };
}

// Gemini CLI written in: its row is connected and says what the CLI takes before its file.
void connect_gemini() { (void)zirozuru::app_engine().agent_apply(agents::Tool::gemini).wait(); }

#ifdef ZZ_SHOTS_FAKE_CLOUD
// The account lives in a fake cloud service inside the scene's own process; it goes with it.
fake::Cloud* scene_cloud = nullptr;
constexpr const char* kEmail = "lin.xiaoyu@example.com";

void start_cloud(const std::filesystem::path&) {
  scene_cloud = new fake::Cloud;
  zirozuru::adjust_engine_options([](engine::Options& o) {
    o.cloud_base = scene_cloud->base();
    o.host_name = [] { return std::string("Lin 的 MacBook Pro"); };
  });
}

void sign_in() {
  engine::Engine e = zirozuru::app_engine();
  (void)e.account_send_code(kEmail).wait();
  (void)e.account_verify(kEmail, scene_cloud->code_for(kEmail)).wait();
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  constexpr std::int64_t day = 86'400'000;
  scene_cloud->add_device(
      kEmail, fake::CloudDevice{"", "办公室的 iMac", "", now - 40 * day, now - 3 * 3'600'000});
  scene_cloud->add_device(
      kEmail, fake::CloudDevice{"", "旧的 MacBook Air(已经送人了,名字很长很长很长的一台设备)", "",
                                now - 400 * day, 0});
  // The page shows the round done, however long it takes.
  (void)e.account_sync().wait();
}

// Something stands where the sync file belongs, as a full or read-only disk would refuse it: the
// edit made next waits for it, and is not on the disk.
void refuse_sync_file() {
  engine::Engine e = zirozuru::app_engine();
  const std::filesystem::path account = e.data_dir() / "account.json";
  // The engine may be writing the file meanwhile: once the folder stands, no write replaces it.
  for (std::error_code ec; !std::filesystem::is_directory(account / "x");) {
    std::filesystem::remove_all(account, ec);
    std::filesystem::create_directories(account / "x", ec);
  }
  (void)e.edit_settings([](model::Settings& s) { s.fallback_model = "deepseek-chat"; });
  (void)e.write_config().wait();
  // The round that follows cannot write what the disk does not hold.
  (void)e.account_sync().wait();
}
#endif

}  // namespace

void register_me_scenes(zirozuru_ui::shots::Registry& registry) {
  const auto shell_in = [](zirozuru_ui::kit::Root& root) {
    return qobject_cast<shell::Shell*>(root.content());
  };
  registry.add(Scene{
      "me-signed-out",
      [] {
        seed_config();
        return me_shell();
      },
      {},
      [](const std::filesystem::path&) { zirozuru::adjust_engine_options(hold_claude_reads); },
      kSignedOut});
#ifdef ZZ_SHOTS_FAKE_CLOUD
  registry.add(Scene{
      "me-signed-in",
      [] {
        seed_config();
        sign_in();
        connect_gemini();
        return me_shell();
      },
      [shell_in](zirozuru_ui::kit::Root& root) {
        auto* s = shell_in(root);
        if (s == nullptr) return;
        auto* page = qobject_cast<pages::me::MePage*>(s->tab_page(shell::Tab::me));
        if (page == nullptr) return;
        page->toggle_events();
        // Wait for the device list the page loads by itself, then ask to remove one.
        for (int i = 0;
             i < 100 && page->template findChild<QWidget*>(u"me-device-remove-1"_s) == nullptr;
             ++i) {
          QEventLoop loop;
          QTimer::singleShot(20, &loop, &QEventLoop::quit);
          loop.exec();
        }
        if (auto* remove = page->template findChild<QPushButton*>(u"me-device-remove-1"_s))
          remove->click();
      },
      start_cloud, kSignedIn});
  // The account card while an edit is not on the disk: the top of the tab is enough.
  registry.add(Scene{"me-unsaved",
                     [] {
                       seed_config();
                       sign_in();
                       refuse_sync_file();
                       return me_shell();
                     },
                     {},
                     start_cloud,
                     {1060, 740}});
#endif
}

}  // namespace zirozuru::shots
