// The engine's coding-agent operations against agent files in a temporary home, and the usage
// exports.

#include "ops_support.hpp"

#include "agents/files.hpp"
#include "agents/temp_home.hpp"
#include "chat_reply.hpp"
#include "codec/codec.hpp"
#include "engine/candidates.hpp"
#include "gateway/test_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/pipe_guard.hpp"
#include "support/run.hpp"
#include "usage/csv.hpp"
#include "util/web_url.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <thread>

namespace engine_test {
namespace {

using agents::Candidate;
using agents::Tool;
using model::Kind;

struct OpsAgentsTest : OpsFixture {
  std::optional<ScopedHome> home;

  void SetUp() override {
    fake::clear_proxy_environment();
    home.emplace();
    // Without its own home the test would write into the real one.
    ASSERT_FALSE(home->root().empty());
  }
  void TearDown() override {
    OpsFixture::TearDown();
    home.reset();
  }

  fs::path under_home(std::string_view name) const { return home->home() / name; }
  void put(std::string_view name, std::string_view bytes) {
    fs::create_directories(under_home(name).parent_path());
    write_file(under_home(name), bytes);
  }
  boost::json::object json_at(std::string_view name) {
    auto v = codec::parse_value(read_file(under_home(name)));
    EXPECT_TRUE(v.ok() && v->is_object()) << name;
    return v && v->is_object() ? v->as_object() : boost::json::object();
  }
};

// The answer of a slow operation, waited for.
template <class T>
common::Result<T> answer(engine::Pending<T> pending) {
  return engine::settle<T>(pending.wait());
}

// An address the agent was given, split into the port a client connects to and the path prefix.
struct Address {
  std::uint16_t port = 0;
  std::string prefix;
};

Address split(const std::string& base) {
  auto url = util::parse_web_url(base);
  EXPECT_TRUE(url && url->host == "127.0.0.1" && url->port) << base;
  if (!url || !url->port) return {};
  return {*url->port, base.substr(fmt::format("http://127.0.0.1:{}", *url->port).size())};
}

// What each agent's file says reaches the fake upstream through the gateway's key check.
TEST_F(OpsAgentsTest, TheWrittenValuesReachTheGateway) {
  fake::Server upstream{greeting};
  model::Config c = config_with(true);
  auto& e = start_on(c);
  ASSERT_TRUE(wait_until([&] { return e.gateway().running; }));
  model::Provider p;
  p.name = "Fake";
  p.base_url = upstream.url("/v1");
  p.api_keys = {"sk-fake-upstream"};
  p.models = {model::ModelCfg{"fake-model", 1.0, std::nullopt, 0, 0}};
  auto provider = e.save_provider(p);
  ASSERT_TRUE(provider.ok()) << provider.message();
  model::Route route = route_to("", "fast", *provider);
  route.targets[0].model = "fake-model";
  ASSERT_TRUE(e.save_route(route).ok());

  for (Tool tool : {Tool::claude_code, Tool::gemini, Tool::opencode}) {
    const auto sent = rx->sent();
    auto applied = answer(e.agent_apply(tool));
    ASSERT_TRUE(applied.ok()) << applied.message();
    EXPECT_EQ(rx->sent(), sent + 1);
  }

  const boost::json::object claude = json_at(".claude/settings.json");
  const auto claude_base = agents::json_str_at(claude, {"env", "ANTHROPIC_BASE_URL"});
  const auto claude_token = agents::json_str_at(claude, {"env", "ANTHROPIC_AUTH_TOKEN"});
  ASSERT_TRUE(claude_base && claude_token);
  const Address a = split(*claude_base);
  auto reply = testing_http::Client(a.port).post(
      a.prefix + "/v1/messages",
      R"({"model":"fast","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})",
      {{"authorization", "Bearer " + *claude_token},
       {"anthropic-version", "2023-06-01"},
       {"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("hello from upstream"), std::string::npos) << reply.body;

  const std::string env = read_file(under_home(".gemini/.env"));
  const auto gemini_base = agents::env_get(env, "GOOGLE_GEMINI_BASE_URL");
  const auto gemini_key = agents::env_get(env, "GEMINI_API_KEY");
  ASSERT_TRUE(gemini_base && gemini_key);
  const Address g = split(*gemini_base);
  reply = testing_http::Client(g.port).post(
      g.prefix + "/v1beta/models/fast:generateContent",
      R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})",
      {{"x-goog-api-key", *gemini_key}, {"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("hello from upstream"), std::string::npos) << reply.body;

  const boost::json::object opencode = json_at(".config/opencode/opencode.json");
  const auto oc_base =
      agents::json_str_at(opencode, {"provider", "zirozuru", "options", "baseURL"});
  const auto oc_key = agents::json_str_at(opencode, {"provider", "zirozuru", "options", "apiKey"});
  ASSERT_TRUE(oc_base && oc_key);
  // The served model names came from the gateway's route table; OpenCode asks for its default.
  const auto oc_model = agents::json_str_at(opencode, {"model"});
  ASSERT_TRUE(oc_model && oc_model->starts_with("zirozuru/"));
  const std::string model = oc_model->substr(9);
  const auto& listed = opencode.at("provider").at("zirozuru").at("models").as_object();
  EXPECT_TRUE(listed.contains("fast"));
  EXPECT_TRUE(listed.contains(model));
  const Address o = split(*oc_base);
  reply = testing_http::Client(o.port).post(
      o.prefix + "/chat/completions",
      fmt::format(R"({{"model":"{}","messages":[{{"role":"user","content":"hi"}}]}})", model),
      {{"authorization", "Bearer " + *oc_key}, {"content-type", "application/json"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(upstream.requests().size(), 3u);

  for (Tool tool : {Tool::claude_code, Tool::gemini, Tool::opencode}) {
    const auto sent = rx->sent();
    ASSERT_TRUE(answer(e.agent_restore(tool)).ok());
    EXPECT_EQ(rx->sent(), sent + 1);
  }
  EXPECT_FALSE(fs::exists(under_home(".claude/settings.json")));
  // Nothing to restore: the message passes through, and no change is announced.
  const auto sent = rx->sent();
  EXPECT_EQ(answer(e.agent_restore(Tool::codex)).message(), "没有可还原的记录");
  EXPECT_EQ(rx->sent(), sent);
}

TEST_F(OpsAgentsTest, ImportCandidatesAreMarkedAndTheGatewaysOwnEntryFollowsThePort) {
  model::Config c = config_with(false);
  model::Provider relay = provider_named("p1", "Relay");
  relay.base_url = "https://relay.example.com/v1/";
  relay.api_keys = {"sk-other", " sk-relay-codex "};
  c.providers = {relay};
  auto& e = start_on(c);
  put(".claude/settings.json", agent_fixture("claude_import.json"));
  put(".codex/config.toml", "model_provider = \"relay\"\nmodel = \"gpt-5\"\n\n" +
                                std::string("[model_providers.relay]\n") +
                                "base_url = \"https://relay.example.com/v1\"\n"
                                "experimental_bearer_token = \"sk-relay-codex\"\n");
  put(".config/opencode/opencode.json", agent_fixture("opencode.json"));
  ASSERT_TRUE(answer(e.agent_apply(Tool::codex)).ok());

  auto names = [](const std::vector<std::pair<Candidate, bool>>& found) {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [cand, known] : found) out.emplace_back(cand.name, known);
    return out;
  };
  using Row = std::pair<std::string, bool>;
  EXPECT_EQ(names(answer(e.import_candidates()).value()),
            (std::vector<Row>{{"Claude Code · relay.example.com", false},
                              {"Codex · relay", true},
                              {"OpenCode · Claude relay", false},
                              {"OpenCode · local", false}}));

  const std::uint16_t port = e.settings().port;
  EXPECT_EQ(e.port_and_key(), std::make_pair(port, e.settings().local_key));
  ASSERT_FALSE(
      e.edit_settings([](model::Settings& s) { s.port = s.port == 65535 ? 1024 : s.port + 1; }));
  const auto moved = answer(e.import_candidates()).value();
  ASSERT_EQ(moved.size(), 5u);
  EXPECT_EQ(moved[2].first.name, "Codex · Zirozuru");
  EXPECT_EQ(moved[2].first.base_url, fmt::format("http://127.0.0.1:{}/v1", port));
  EXPECT_FALSE(moved[2].second);
}

// The statuses the pages show are the engine's copy: reading it touches no file, and it follows
// the files on a refresh, after a write or a restore, and in a background pass.
TEST_F(OpsAgentsTest, StatusesAreACopyTheEngineKeepsCurrent) {
  auto& e = start_on(config_with(false));
  const auto codex = static_cast<std::size_t>(Tool::codex);
  const auto gemini = static_cast<std::size_t>(Tool::gemini);
  // The pass an engine starts with has read the files before they change here.
  ASSERT_TRUE(wait_until([&] { return inner().agents_read(); }));
  EXPECT_FALSE(e.agent_statuses()[codex]->found);

  // A hand-made file: the copy stays as it was until something reads again.
  put(".codex/config.toml", "model = \"gpt-5\"\n");
  const std::uint64_t reads = engine::agent_reads_on_this_thread();
  EXPECT_FALSE(e.agent_statuses()[codex]->found);
  EXPECT_EQ(engine::agent_reads_on_this_thread(), reads) << "the copy is returned, nothing is read";

  auto sent = rx->sent();
  auto refreshed = answer(e.refresh_agent_statuses());
  ASSERT_TRUE(refreshed.ok());
  EXPECT_TRUE((*refreshed)[codex]->found);
  EXPECT_FALSE((*refreshed)[codex]->connected);
  EXPECT_EQ(e.agent_statuses(), *refreshed);
  EXPECT_EQ(rx->sent(), sent + 1) << "a change is announced";
  EXPECT_EQ(engine::agent_reads_on_this_thread(), reads) << "the files are read elsewhere";
  sent = rx->sent();
  ASSERT_TRUE(answer(e.refresh_agent_statuses()).ok());
  EXPECT_EQ(rx->sent(), sent) << "nothing changed, nothing announced";

  // A write and a restore leave the copy as their files are when they answer.
  struct Step {
    const char* what;
    std::function<engine::Pending<std::string>()> run;
    bool connected;
    bool can_restore;
  };
  const Step steps[] = {
      {"apply", [&] { return e.agent_apply(Tool::codex); }, true, true},
      {"apply again", [&] { return e.agent_apply(Tool::codex); }, true, true},
      {"restore", [&] { return e.agent_restore(Tool::codex); }, false, false},
  };
  for (const Step& step : steps) {
    ASSERT_TRUE(answer(step.run()).ok()) << step.what;
    const engine::AgentStatuses now = e.agent_statuses();
    EXPECT_EQ(now[codex]->connected, step.connected) << step.what;
    EXPECT_EQ(now[codex]->can_restore, step.can_restore) << step.what;
    EXPECT_FALSE(now[codex]->path.empty()) << step.what;
  }

  // A background pass reads them too.
  put(".gemini/settings.json", "{}");
  ASSERT_FALSE(e.agent_statuses()[gemini]->found);
  inner().notify_wake();
  EXPECT_TRUE(wait_until([&] { return e.agent_statuses()[gemini]->found; }));
}

// A pass the records woke to save them leaves the files alone within a period of the last read;
// any other pass reads them.
TEST_F(OpsAgentsTest, APassWokenToSaveDoesNotReadTheFilesAgainWithinAPeriod) {
  auto& e = start_on(config_with(false));
  const auto gemini = static_cast<std::size_t>(Tool::gemini);
  ASSERT_TRUE(wait_until([&] { return inner().agents_read(); }));
  put(".gemini/settings.json", "{}");
  const auto passes = inner().passes.load();
  for (std::uint64_t i = 0; i < usage::kSaveAfterChanges; ++i) sink().record(record_at(*clock));
  ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
  EXPECT_FALSE(e.agent_statuses()[gemini]->found);
  inner().notify_wake();
  EXPECT_TRUE(wait_until([&] { return e.agent_statuses()[gemini]->found; }));
}

// Shut down, the engine reads none of the agents' files again, its own passes included: whoever
// shut it down may be taking their home away.
TEST_F(OpsAgentsTest, NothingIsReadOnceShutDown) {
  auto& e = start_on(config_with(false));
  const auto gemini = static_cast<std::size_t>(Tool::gemini);
  ASSERT_FALSE(e.agent_statuses()[gemini]->found);
  e.shutdown();
  put(".gemini/settings.json", "{}");
  inner().notify_wake();
  const auto refreshed = answer(e.refresh_agent_statuses());
  ASSERT_TRUE(refreshed.ok());
  EXPECT_FALSE((*refreshed)[gemini]->found);
  EXPECT_FALSE(e.agent_statuses()[gemini]->found);
}

// Agent files that are FIFOs nobody writes hold up nothing: the gateway serves as soon as it
// starts, the rows say why those agents cannot be read, another agent is written, a setting
// reaches config.json through the background pass, and the engine shuts down. (Should anything
// wait on a pipe after all, the guard plays its writer after a while and the test fails.)
TEST_F(OpsAgentsTest, AgentFilesThatArePipesHoldUpNothing) {
  const std::pair<Tool, std::string_view> pipes[] = {{Tool::claude_code, ".claude/settings.json"},
                                                     {Tool::codex, ".codex/config.toml"},
                                                     {Tool::gemini, ".gemini/.env"}};
  std::vector<fs::path> paths;
  for (const auto& [tool, name] : pipes) {
    paths.push_back(under_home(name));
    test_support::make_fifo(paths.back());
  }
  test_support::PipeGuard guard(paths);

  const model::Config c = config_with(true);
  auto& e = start_on(c);
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 200);
  ASSERT_TRUE(wait_until([&] { return inner().agents_read(); }));
  const engine::AgentStatuses statuses = e.agent_statuses();
  for (const auto& [tool, name] : pipes) {
    ASSERT_TRUE(statuses[static_cast<std::size_t>(tool)]) << name;
    const agents::Status& st = *statuses[static_cast<std::size_t>(tool)];
    EXPECT_FALSE(st.connected) << name;
    EXPECT_EQ(st.hint, fmt::format("读不了 {}:不是普通文件", under_home(name).string()));
  }
  EXPECT_EQ(answer(e.agent_apply(Tool::claude_code)).message(),
            fmt::format("读不了 {}:不是普通文件", under_home(".claude/settings.json").string()));
  ASSERT_TRUE(answer(e.agent_apply(Tool::opencode)).ok());
  EXPECT_TRUE(e.agent_statuses()[static_cast<std::size_t>(Tool::opencode)]->connected);

  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::dark; }));
  EXPECT_TRUE(wait_until([&] {
    auto saved = model::Config::from_json(read_file(dir / "config.json"));
    return saved && saved->settings.theme == model::Theme::dark;
  }));
  e.shutdown();
  EXPECT_FALSE(guard.released()) << "something waited on a pipe";
  for (const fs::path& p : paths) EXPECT_TRUE(fs::is_fifo(p)) << p;
}

// A writer blocked in opening a FIFO, as a program that hands a file out through one is (a secrets
// tool serving ~/.gemini/.env): a reader's open is what wakes it, and one that closes unread
// spends what it held. The destructor lets it go with a reader of its own.
class BlockedWriter {
 public:
  explicit BlockedWriter(fs::path pipe) : pipe_(std::move(pipe)) {
    test_support::make_fifo(pipe_);
    thread_ = std::thread([this] {
      const int fd = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
      woken_early_ = !released_;
      if (fd >= 0) ::close(fd);
    });
  }
  ~BlockedWriter() {
    released_ = true;
    const int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (fd >= 0) ::close(fd);
  }
  BlockedWriter(const BlockedWriter&) = delete;
  BlockedWriter& operator=(const BlockedWriter&) = delete;

  // Some reader other than the destructor's came.
  bool woken_early() const { return woken_early_; }

 private:
  fs::path pipe_;
  std::atomic<bool> released_{false};
  std::atomic<bool> woken_early_{false};
  std::thread thread_;
};

// A FIFO or a socket in an agent's place is told by its directory entry: the status reads, at the
// start, in background passes and on request, never open the FIFO (its writer stays where it
// waits), and both say they are no regular files.
TEST_F(OpsAgentsTest, APipeAtAnAgentsPathIsNeverOpened) {
  const fs::path pipe = under_home(".gemini/.env");
  BlockedWriter writer(pipe);
  const fs::path socket = under_home(".claude/settings.json");
  fs::create_directories(socket.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket.string().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket.c_str(), socket.string().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);

  auto& e = start_on(config_with(false));
  for (int i = 0; i < 3; ++i) {
    const auto passes = inner().passes.load();
    inner().notify_wake();
    ASSERT_TRUE(wait_until([&] { return inner().passes.load() > passes; }));
    ASSERT_TRUE(answer(e.refresh_agent_statuses()).ok());
  }
  const engine::AgentStatuses rows = e.agent_statuses();
  const auto gemini = static_cast<std::size_t>(Tool::gemini);
  const auto claude = static_cast<std::size_t>(Tool::claude_code);
  ASSERT_TRUE(rows[gemini] && rows[claude]);
  EXPECT_EQ(rows[gemini]->hint, fmt::format("读不了 {}:不是普通文件", pipe.string()));
  EXPECT_EQ(rows[claude]->hint, fmt::format("读不了 {}:不是普通文件", socket.string()));
  EXPECT_FALSE(writer.woken_early()) << "a status read opened the FIFO";
  ::close(listener);
}

// A read of an agent's file that never returns (stuck in the kernel, as one on a dead network
// mount is) holds up that agent's row and nothing else: the other rows are read, another agent is
// written, a setting reaches config.json, shutdown ends, and a second engine on the same folder
// serves, while the read is still stuck.
TEST_F(OpsAgentsTest, AReadThatNeverReturnsHoldsUpOnlyItsOwnRow) {
  // Stuck in a read of a pipe nobody writes, until the test closes the writing end.
  struct StuckRead {
    int fds[2] = {-1, -1};
    std::atomic<int> inside{0};
    StuckRead() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~StuckRead() {
      release();
      ::close(fds[0]);
    }
    void release() {
      if (fds[1] >= 0) ::close(std::exchange(fds[1], -1));
    }
  };
  auto stuck = std::make_shared<StuckRead>();
  engine::Options o = options(std::chrono::milliseconds(50));
  o.agent_status = [stuck](Tool tool, const fs::path& data_dir, std::uint16_t port,
                           std::string_view key) {
    if (tool == Tool::claude_code) {
      ++stuck->inside;
      char c;
      while (::read(stuck->fds[0], &c, 1) < 0 && errno == EINTR) {
      }
      --stuck->inside;
    }
    return agents::status(tool, data_dir, port, key);
  };
  const model::Config c = config_with(true);
  write_config(dir.path(), c);
  eng.emplace(engine::Engine::start(dir.path(), o));
  engine::Engine& e = *eng;
  ASSERT_TRUE(wait_until([&] { return stuck->inside.load() == 1; }));
  const auto claude = static_cast<std::size_t>(Tool::claude_code);
  const auto codex = static_cast<std::size_t>(Tool::codex);

  // Rows are none until read: the stuck one stays so, the others are read.
  ASSERT_TRUE(wait_until([&] {
    const engine::AgentStatuses rows = e.agent_statuses();
    return rows[1] && rows[2] && rows[3];
  }));
  EXPECT_FALSE(e.agent_statuses()[claude]);
  ASSERT_TRUE(answer(e.agent_apply(Tool::codex)).ok());
  EXPECT_TRUE(e.agent_statuses()[codex]->connected);
  ASSERT_FALSE(e.edit_settings([](model::Settings& s) { s.theme = model::Theme::dark; }));
  EXPECT_TRUE(wait_until([&] {
    auto saved = model::Config::from_json(read_file(dir / "config.json"));
    return saved && saved->settings.theme == model::Theme::dark;
  }));
  EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 200);

  // Ends within a generous bound; should it not, the read is let go so that the test ends.
  auto quit = std::async(std::launch::async, [&] { e.shutdown(); });
  EXPECT_EQ(quit.wait_for(60s), std::future_status::ready) << "shutdown waited for the read";
  EXPECT_EQ(stuck->inside.load(), 1) << "the read is still stuck";

  {
    engine::Engine second = engine::Engine::start(dir.path(), options());
    EXPECT_TRUE(wait_until([&] { return second.gateway().running; }));
    EXPECT_EQ(testing_http::Client(c.settings.port).get("/health").status, 200);
    second.shutdown();
  }
  stuck->release();
  quit.get();
  EXPECT_TRUE(wait_until([&] { return stuck->inside.load() == 0; }));
}

TEST_F(OpsAgentsTest, ABlockingStepRunsOffTheCallersThread) {
  auto& e = start_on(config_with(false));
  std::atomic<bool> elsewhere{false};
  const auto caller = std::this_thread::get_id();
  EXPECT_TRUE(answer(e.run_blocking([&]() -> common::Status {
                elsewhere = std::this_thread::get_id() != caller;
                return {};
              })).ok());
  EXPECT_TRUE(elsewhere.load());
  const auto refused = answer(
      e.run_blocking([]() -> common::Status { return common::err("写不了开机启动项:只读"); }));
  EXPECT_EQ(refused.message(), "写不了开机启动项:只读");
}

TEST(ImportKnown, SameAddressAndKey) {
  model::Provider a;
  a.base_url = "https://a.example.com/v1";
  a.api_keys = {"", "  sk-a  "};
  model::Provider blank;
  blank.kind = Kind::anthropic;
  blank.base_url = "  ";
  blank.api_keys = {"sk-blank"};
  model::Provider b_other;
  b_other.base_url = "https://b.example.com";
  b_other.api_keys = {"sk-other"};
  model::Provider b;
  b.base_url = "https://b.example.com/";
  b.api_keys = {"sk-b"};
  const std::vector<model::Provider> providers = {a, blank, b_other, b};

  struct Case {
    const char* base;
    const char* key;
    bool known;
  };
  const Case cases[] = {
      {"https://a.example.com/v1/", "sk-a", true},
      {"https://a.example.com/v1", "sk-x", false},
      {"https://A.example.com/v1", "sk-a", false},
      // A provider with the same address but another key does not end the search.
      {"https://b.example.com", "sk-b", true},
      {"", "sk-blank", true},
      {"", "sk-a", false},
      // A blank address stands for the dialect's public one.
      {"https://api.anthropic.com", "sk-blank", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        engine::is_known(Candidate{"n", "Codex", Kind::openai_chat, c.base, c.key, {}}, providers),
        c.known)
        << c.base << " " << c.key;
  }
}

TEST_F(OpsAgentsTest, ImportCandidateBecomesTheLastProvider) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1")};
  auto& e = start_on(c);
  const Candidate cand{"OpenCode · Relay",          "OpenCode", Kind::anthropic,
                       "https://relay.example.com", "sk-relay", {"m1", "m2", "m3"}};
  auto id = e.import_candidate(cand);
  ASSERT_TRUE(id.ok()) << id.message();
  const auto providers = e.config().providers;
  ASSERT_EQ(providers.size(), 2u);
  model::Provider want;
  want.id = *id;
  want.name = cand.name;
  want.kind = Kind::anthropic;
  want.base_url = cand.base_url;
  want.api_keys = {"sk-relay"};
  for (const char* m : {"m1", "m2", "m3"})
    want.models.push_back(model::ModelCfg{m, 1.0, std::nullopt, 0, 0});
  EXPECT_EQ(providers.back(), want);

  // The provider checks apply: a malformed address is refused and nothing is added.
  Candidate bad = cand;
  bad.base_url = "relay.example.com";
  EXPECT_FALSE(e.import_candidate(bad).ok());
  EXPECT_EQ(e.config().providers.size(), 2u);
}

TEST_F(OpsAgentsTest, UsageExports) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1", "Relay One")};
  auto& e = start_on(c);
  const std::int64_t first = clock->load();
  sink().record(record_at(first));
  gateway::RequestRecord later = record_at(first + 5000);
  later.model = "later-model";
  sink().record(later);

  const std::string usage = e.export_usage_csv();
  EXPECT_TRUE(usage.starts_with(std::string(usage::kUsageCsvHeader) + "\n")) << usage;
  EXPECT_NE(usage.find(",Relay One,"), std::string::npos) << usage;

  const std::string requests = e.export_requests_csv();
  EXPECT_TRUE(requests.starts_with(std::string(usage::kRequestsCsvHeader) + "\n")) << requests;
  const auto at_first = requests.find(usage::local_time_text(first));
  const auto at_later = requests.find(usage::local_time_text(first + 5000));
  ASSERT_NE(at_first, std::string::npos) << requests;
  ASSERT_NE(at_later, std::string::npos) << requests;
  EXPECT_LT(at_first, at_later);
}

TEST_F(OpsAgentsTest, SavedExportsAreMadeAndWrittenOffTheCallersThread) {
  model::Config c = config_with(false);
  c.providers = {provider_named("p1", "Relay One")};
  auto& e = start_on(c);
  sink().record(record_at(clock->load()));

  struct Case {
    bool usage;
    bool refused;
  };
  for (const Case k :
       {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
    SCOPED_TRACE(std::string(k.usage ? "usage" : "requests") +
                 (k.refused ? ", refused" : ", written"));
    std::thread::id saver_thread;
    std::string handed;
    engine::CsvSaver save = [&](std::string_view csv) -> common::Result<std::string> {
      saver_thread = std::this_thread::get_id();
      handed = std::string(csv);
      if (k.refused) return common::err("「下载」不是文件夹");
      return std::string("/home/u/Downloads/zirozuru-x.csv");
    };
    auto outcome = (k.usage ? e.save_usage_csv(save) : e.save_requests_csv(save)).wait();
    ASSERT_TRUE(outcome.has_value());
    ASSERT_TRUE(outcome->ok()) << outcome->message();
    const engine::SavedCsv& saved = outcome->value();
    // The text comes back whether or not it was written: the page still puts it on the clipboard.
    EXPECT_EQ(saved.csv, k.usage ? e.export_usage_csv() : e.export_requests_csv());
    EXPECT_TRUE(saved.csv.starts_with(k.usage ? usage::kUsageCsvHeader : usage::kRequestsCsvHeader))
        << saved.csv;
    EXPECT_NE(saved.csv.find('\n'), saved.csv.size() - 1)
        << "a record belongs in it: " << saved.csv;
    EXPECT_EQ(handed, saved.csv);
    EXPECT_NE(saver_thread, std::this_thread::get_id());
    EXPECT_EQ(saved.path, k.refused ? "" : "/home/u/Downloads/zirozuru-x.csv");
    EXPECT_EQ(saved.failure, k.refused ? "「下载」不是文件夹" : "");
  }
}

}  // namespace
}  // namespace engine_test
