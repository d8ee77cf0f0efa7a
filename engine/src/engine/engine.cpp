#include "engine/engine.hpp"

#include "catalog/overlay.hpp"
#include "codec/codec.hpp"
#include "common/log.hpp"
#include "engine/account/journal.hpp"
#include "engine/async.hpp"
#include "engine/cloud_steps.hpp"
#include "engine/config/validate.hpp"
#include "engine/inner.hpp"
#include "engine/serve.hpp"
#include "engine/sink.hpp"
#include "engine/state_files.hpp"
#include "gateway/shared.hpp"
#include "model/config_json.hpp"
#include "util/clock.hpp"
#include "util/random.hpp"
#include "util/store.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEngineLogTarget = "zirozuru_engine::engine";

constexpr std::string_view kSetAsideTail =
    " 读不出来(文件可能被改坏了)。原文件已改名成 .bad 留在数据目录里,现在用的是空白内容。";
constexpr std::string_view kNotSetAsideTail =
    " 读不出来(文件可能被改坏了),也没能改名成 .bad。原文件原样留着,现在用的是空白内容,改动不会写进这些文件。";
constexpr std::string_view kUnreadableTail =
    " 打不开(没有读取权限或磁盘出错)。原文件原样留着,现在用的是空白内容,改动不会写进这些文件。";

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += "、";
    out += n;
  }
  return out;
}

}  // namespace

// ---- Inner ----------------------------------------------------------------------------------

Inner::Inner(Passkey, fs::path dir, Options opts, std::unique_ptr<common::Runtime> rt,
             State initial)
    : data_dir(std::move(dir)),
      options(std::move(opts)),
      runtime(std::move(rt)),
      state(std::move(initial)),
      clients(runtime->context().get_executor()),
      server(std::make_unique<GatewaySlot>(runtime->context().get_executor())),
      wake(std::make_shared<Wake>()),
      tasks(std::make_shared<TaskCount>()),
      pricing(std::make_shared<const usage::Pricing>()),
      namer(device::Source{options.device_name_command, options.host_name, options.monotonic}),
      agent_link(std::make_shared<AgentLink>(
          this, data_dir, options.agent_status ? options.agent_status : agents::status)) {}

Inner::~Inner() {
  // First: a job on an agent's lane that ends from here on finds no engine to store its result in.
  {
    std::lock_guard lock(agent_link->mu);
    agent_link->inner = nullptr;
  }
  changes.close();
  wake->close();
  // No keep-awake child outlives the engine.
  if (state.awake) awake::kill_and_reap(*state.awake);
  if (!runtime) return;
  if (runtime->running_in_this_thread()) {
    // The last handle went on a worker, which cannot join itself: another thread stops and joins
    // the runtime once this worker is back in it.
    std::thread([rt = std::move(runtime)]() mutable { rt.reset(); }).detach();
    return;
  }
  runtime->stop();
}

std::shared_ptr<Inner> Inner::create(const fs::path& data_dir, Options options) {
  if (!options.clock) options.clock = [] { return util::now_ms(); };
  // The account's clock, the save rule and every schedule count through the machine's sleep.
  if (!options.monotonic) options.monotonic = [] { return util::boot_clock(); };
  if (!options.boot_id) options.boot_id = [] { return util::boot_id(); };
  if (!options.cloud) options.cloud = sync_steps();
  std::error_code ec;
  fs::create_directories(data_dir, ec);

  const std::int64_t now = options.clock();
  const auto mono = options.monotonic ? options.monotonic() : std::chrono::steady_clock::now();
  usage::Stores stores = usage::Stores::load(
      data_dir, now,
      std::chrono::duration_cast<std::chrono::milliseconds>(mono.time_since_epoch()).count());
  // Named after the sync files in the notice.
  FileNotes store_notes;
  for (std::string_view name : {usage::kUsageFile, usage::kKeysFile}) {
    const bool writable = name == usage::kUsageFile ? stores.ledger_writable : stores.keys_writable;
    if (writable) continue;
    const bool renamable = std::find(stores.not_set_aside.begin(), stores.not_set_aside.end(),
                                     name) == stores.not_set_aside.end();
    (renamable ? store_notes.unreadable : store_notes.not_set_aside).emplace_back(name);
  }
  if (!stores.log.writable()) store_notes.unreadable.emplace_back(usage::kRequestLogFile);
  catalog::load_overlay(data_dir);

  auto rt = common::runtime("zirozuru");
  if (!rt) {
    common::logger_for(kEngineLogTarget)->critical("{}", rt.message());
    std::fprintf(stderr, "%s\n", rt.message().c_str());
    std::exit(EXIT_FAILURE);
  }

  State st(std::move(stores));
  FileNotes notes;
  {
    account::Setup setup;
    setup.timeout_ms = options.cloud_timeout.count();
    setup.boot = options.boot_id ? options.boot_id() : std::string();
    const std::int64_t mono_now =
        std::chrono::duration_cast<std::chrono::milliseconds>(mono.time_since_epoch()).count();
    DirDisk disk(data_dir);
    notes = start_files(disk, st, {now, mono_now}, std::move(setup),
                        [] { return util::new_local_key(); });
    for (auto& name : store_notes.not_set_aside) notes.not_set_aside.push_back(std::move(name));
    for (auto& name : store_notes.unreadable) notes.unreadable.push_back(std::move(name));
  }
  st.status.port = st.config.settings.port;
  st.status.gateway_on = st.config.settings.gateway_on;
  st.status.lan = st.config.settings.lan;

  auto inner = std::make_shared<Inner>(Passkey{}, data_dir, std::move(options),
                                       std::move(rt).value(), std::move(st));
  // The sink exists before the engine is complete and only ever holds it weakly.
  auto sink = std::make_shared<ZirozuruSink>(inner);
  inner->gateway =
      gateway::Shared::create(sink, inner->context().get_executor(), {}, inner->io_executors());
  {
    std::lock_guard lock(inner->state_mu);
    inner->push_config(inner->state);
  }
  std::string notice;
  if (!notes.set_aside.empty()) notice += join(notes.set_aside) + std::string(kSetAsideTail);
  if (!notes.not_set_aside.empty())
    notice += join(notes.not_set_aside) + std::string(kNotSetAsideTail);
  if (!notes.unreadable.empty()) notice += join(notes.unreadable) + std::string(kUnreadableTail);
  if (!notice.empty()) {
    inner->log_event(common::EventLevel::error, "存储", notice);
    std::lock_guard lock(inner->state_mu);
    inner->state.notice = std::move(notice);
  }

  inner->spawn_serve();
  inner->spawn_detached(
      [weak = std::weak_ptr<Inner>(inner), wake = inner->wake,
       period = inner->options.pass_period] { return run_background(weak, wake, period); },
      "后台循环");
  return inner;
}

void Inner::log_event(common::EventLevel level, std::string_view category, std::string text) {
  std::lock_guard lock(state_mu);
  common::push_event(state.events, level, category, std::move(text));
}

void Inner::log_event_str(common::EventLevel level, std::string_view category,
                          std::string_view text) {
  std::lock_guard lock(state_mu);
  common::push_event_str(state.events, level, category, text);
}

boost::asio::awaitable<cloud::Outcome<boost::json::value>> Inner::post(const CloudCall& call) {
  const cloud::Site site = cloud_site();
  // Named, not a temporary of the co_await expression: GCC 12 destroys such temporaries twice.
  cloud::Operation<boost::json::value> op = [&](net::ClientHandle client) {
    return cloud::post(std::move(client), site, call.path, call.token, call.body);
  };
  co_return co_await cloud_call<boost::json::value>(op);
}

boost::asio::awaitable<void> Inner::pause(std::chrono::milliseconds how_long) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, how_long);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void Inner::note(CloudState& s, common::EventLevel level, std::string_view category,
                 std::string text) {
  common::push_event(s.events, level, category, std::move(text));
}

std::optional<std::string> Inner::commit(
    const std::function<std::optional<std::string>(model::Config&)>& change) {
  bool restart = false;
  {
    std::lock_guard lock(state_mu);
    auto& s = state;
    const model::Config before = s.config;
    if (auto refused = change(s.config)) return refused;
    config_committed(s, before, sync_now());
    ++s.config_commits;
    push_config(s);
    const model::Settings& after = s.config.settings;
    if (after.port != before.settings.port || after.lan != before.settings.lan ||
        after.gateway_on != before.settings.gateway_on) {
      s.status.port = after.port;
      s.status.gateway_on = after.gateway_on;
      s.status.lan = after.lan;
      restart = true;
    }
  }
  if (restart) spawn_serve();
  notify_wake();
  // Last, so a view that re-renders on it reads what was stored.
  changes.send();
  return std::nullopt;
}

void Inner::spawn_serve() {
  {
    std::lock_guard lock(state_mu);
    ++state.serves_due;
    state.status.starting = true;
  }
  auto self = shared_from_this();
  spawn_detached([self] { return gateway::serve(self); }, "网关任务");
}

void Inner::notify_wake() { wake->notify(); }

namespace {

boost::asio::awaitable<void> counted(std::function<boost::asio::awaitable<void>()> task,
                                     std::shared_ptr<TaskCount> count) {
  std::exception_ptr failed;
  try {
    co_await task();
  } catch (...) {
    failed = std::current_exception();
  }
  // What the task held, the engine among it, goes before the count says it ended.
  task = nullptr;
  count->end();
  if (failed) std::rethrow_exception(failed);
}

}  // namespace

void Inner::spawn_detached(std::function<boost::asio::awaitable<void>()> task,
                           std::string_view what) {
  tasks->begin();
  boost::asio::co_spawn(
      context(), counted(std::move(task), tasks), [what = std::string(what)](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          common::logger_for(kEngineLogTarget)->error("{}异常结束:{}", what, ex.what());
        }
      });
}

// ---- Engine ---------------------------------------------------------------------------------

Engine Engine::start(const fs::path& data_dir, Options options) {
  return Engine(Inner::create(data_dir, std::move(options)));
}

void Engine::shutdown() const {
  Inner& in = *inner_;
  in.save(true);
  std::optional<awake::Child> child;
  {
    std::lock_guard lock(in.state_mu);
    in.state.shut_down = true;
    child = std::exchange(in.state.awake, std::nullopt);
  }
  if (child) awake::kill_and_reap(*child);
  boost::asio::co_spawn(in.context(), gateway::stop_serving(inner_), boost::asio::use_future).get();
  // The background loop ends at its next look, and a round or an operation on its way gets the time
  // a request gets: the caller's handle must be the last one, or the engine would be freed on one
  // of its own threads while the process that owns it is ending. One that does not end in that
  // time (a service that does not answer) is abandoned with the runtime's threads. A read or write
  // of the agents' files is none of these: it runs on its agent's lane, holds no handle, and is
  // not waited for (none starts after shut_down).
  in.notify_wake();
  if (!in.tasks->wait_idle(gateway::kStopGrace)) {
    common::logger_for(kEngineLogTarget)->warn("退出时还有任务没结束,不再等它");
    in.runtime->stop();
  }
  // Requests that finished while the listener gave them their grace are counted too, and what a
  // round that ended meanwhile brought in.
  in.save(true);
  in.close_files();
}

std::shared_ptr<ChangeReceiver> Engine::changes() const { return inner_->changes.subscribe(); }

model::Config Engine::config() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.config;
}

model::Settings Engine::settings() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.config.settings;
}

namespace {

// True when the edit does nothing but switch the gateway off and/or LAN access off. Such an edit only narrows what the gateway exposes, so a bad proxy the
// edit did not bring in (one a sync or a hand edit stored) must not keep the user from it.
bool only_closes(model::Settings before, model::Settings after) {
  before.sanitize();
  const bool closes = (before.gateway_on && !after.gateway_on) || (before.lan && !after.lan);
  const bool opens = (!before.gateway_on && after.gateway_on) || (!before.lan && after.lan);
  if (!closes || opens) return false;
  after.gateway_on = before.gateway_on;
  after.lan = before.lan;
  return after == before;
}

}  // namespace

std::optional<std::string> Engine::edit_settings(
    const std::function<void(model::Settings&)>& change) const {
  return inner_->commit([&](model::Config& c) -> std::optional<std::string> {
    model::Settings copy = c.settings;
    change(copy);
    copy.sanitize();
    if (!copy.upstream_proxy.empty() && !only_closes(c.settings, copy)) {
      if (auto st = config::valid_proxy(copy.upstream_proxy); !st) return st.message();
    }
    if (util::trim(copy.local_key).empty()) copy.local_key = util::new_local_key();
    c.settings = std::move(copy);
    return std::nullopt;
  });
}

common::Result<std::string> Engine::reset_local_key() const {
  std::string key = util::new_local_key();
  if (auto refused = edit_settings([&](model::Settings& s) { s.local_key = key; }))
    return common::err(std::move(*refused));
  return key;
}

void Engine::on_foreground() const {
  // On the monotonic clock: a wall clock set back must not keep the window from catching up.
  {
    std::lock_guard lock(inner_->state_mu);
    inner_->state.sync.foreground(inner_->sync_now());
  }
  inner_->notify_wake();
}

usage::Cell Engine::today() const {
  const std::string day = util::local_day(inner_->now_ms());
  auto lock = inner_->lock_usage();
  return inner_->state.stores.ledger.day(day);
}

usage::Cell Engine::month() const {
  const std::int64_t now = inner_->now_ms();
  auto lock = inner_->lock_usage();
  return inner_->state.stores.ledger.this_month(now);
}

namespace {

CostSummary cost_of(Inner& in, model::Period period) {
  const auto pricing = in.prices();
  const std::int64_t now = in.now_ms();
  auto lock = in.lock_usage();
  const auto t = in.state.stores.ledger.spent(period, std::nullopt, *pricing, now);
  return CostSummary{t.cost, t.unpriced};
}

}  // namespace

CostSummary Engine::cost_today() const { return cost_of(*inner_, model::Period::day); }
CostSummary Engine::cost_month() const { return cost_of(*inner_, model::Period::month); }

usage::Report Engine::usage_report(usage::Range range) const {
  const auto pricing = inner_->prices();
  const std::int64_t now = inner_->now_ms();
  auto lock = inner_->lock_usage();
  return inner_->state.stores.ledger.report(range, *pricing, now);
}

std::vector<gateway::RequestRecord> Engine::recent(std::size_t count) const {
  auto lock = inner_->lock_usage();
  return inner_->state.stores.log.recent(count);
}

std::vector<common::Event> Engine::events() const {
  std::lock_guard lock(inner_->state_mu);
  const auto& log = inner_->state.events;
  return {log.rbegin(), log.rend()};
}

std::optional<std::string> Engine::notice() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.notice;
}

void Engine::dismiss_notice() const {
  {
    std::lock_guard lock(inner_->state_mu);
    inner_->state.notice.reset();
  }
  inner_->changes.send();
}

GatewayStatus Engine::gateway() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.status;
}

std::vector<std::string> Engine::models() const { return inner_->gateway->table()->describe(); }

std::vector<gateway::route::KeyHealth> Engine::key_health() const {
  return inner_->gateway->health().snapshot();
}

const std::filesystem::path& Engine::data_dir() const { return inner_->data_dir; }

bool Engine::keeping_awake() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.awake && inner_->state.awake->holding;
}

std::string Engine::keep_awake_problem() const {
  std::lock_guard lock(inner_->state_mu);
  return inner_->state.awake_problem;
}

void Engine::clear_usage() const {
  {
    // Requests that finished before the clear go with it.
    auto lock = inner_->lock_usage();
    inner_->state.stores.clear();
    inner_->mirror_unsaved();
  }
  inner_->changes.send();
  inner_->notify_wake();
}

}  // namespace engine
