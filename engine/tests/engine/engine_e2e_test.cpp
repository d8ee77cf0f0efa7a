// The built executable as a new user runs it: a hand-written configuration with one provider and
// one route, `zirozuru --background` in a private home, chat requests in all four dialects with an
// access key, a stop by signal, and the state files read back by a second run. A kill in the middle
// of traffic must leave every state file readable.

#include "engine_support.hpp"

#include "gateway/test_client.hpp"
#include "support/fake_upstream.hpp"
#include "support/run.hpp"
#include "usage/ledger.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace engine_test {
namespace {

constexpr std::string_view kAccessKey = "qv-e2etestaccesskey0000000000000000000000";

std::string chunk(std::string_view delta) {
  return "data: {\"id\":\"up-1\",\"object\":\"chat.completion.chunk\",\"model\":\"fake-model\","
         "\"choices\":[{\"index\":0,\"delta\":" +
         std::string(delta) + ",\"finish_reason\":null}]}\n\n";
}

// An OpenAI-style provider that greets every request, whole or streamed.
fake::Reply upstream_reply(const fake::Seen& seen) {
  fake::Reply r;
  if (seen.body.find("\"stream\":true") != std::string::npos) {
    r.headers.emplace_back("content-type", "text/event-stream");
    r.chunked = true;
    r.body =
        chunk(R"({"role":"assistant","content":"hello "})") +
        chunk(R"({"content":"from upstream"})") +
        "data: {\"id\":\"up-1\",\"object\":\"chat.completion.chunk\",\"choices\":[{\"index\":0,"
        "\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
        "data: {\"id\":\"up-1\",\"object\":\"chat.completion.chunk\",\"choices\":[],"
        "\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":4,\"total_tokens\":15}}\n\n"
        "data: [DONE]\n\n";
    return r;
  }
  r.headers.emplace_back("content-type", "application/json");
  r.body =
      R"({"id":"up-1","object":"chat.completion","created":1,"model":"fake-model",)"
      R"("choices":[{"index":0,"message":{"role":"assistant","content":"hello from upstream"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":11,"completion_tokens":4,"total_tokens":15}})";
  return r;
}

struct Call {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// One request per client dialect, each with the access key where that dialect carries it.
std::vector<Call> four_dialects() {
  const std::string key(kAccessKey);
  return {
      {"/v1/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}],"stream":true})"},
      {"/v1/chat/completions",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model":"gpt-test","messages":[{"role":"user","content":"hi"}]})"},
      {"/v1/responses",
       {{"authorization", "Bearer " + key}, {"content-type", "application/json"}},
       R"({"model":"gpt-test","input":"hi"})"},
      {"/v1/messages",
       {{"x-api-key", key},
        {"anthropic-version", "2023-06-01"},
        {"content-type", "application/json"}},
       R"({"model":"gpt-test","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})"},
      {"/v1beta/models/gpt-test:generateContent",
       {{"x-goog-api-key", key}, {"content-type", "application/json"}},
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})"},
  };
}

class App {
 public:
  App(const fs::path& home, const fs::path& log) {
    std::vector<std::string> env = {"HOME=" + (home / "home").string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "PATH=/usr/bin:/bin", "ZIROZURU_LOG=info"};
    // The clock's zone, and the sanitizer settings of a sanitised build, which the child shares.
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = ZZ_APP_EXE;
    std::string flag = "--background";
    char* argv[] = {exe.data(), flag.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = 0;
  }
  ~App() {
    if (pid_ > 0) stop(SIGKILL);
  }
  bool started() const { return pid_ > 0; }

  // Sends the signal and reaps the process; its exit status, or -1 when a signal ended it.
  int stop(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = 0;
};

struct EndToEnd : ::testing::Test {
  TempDir home;
  fs::path data;
  std::uint16_t port = 0;
  fake::Server upstream{upstream_reply};

  void SetUp() override {
    fake::clear_proxy_environment();
#ifdef __APPLE__
    data = home / "home" / "Library" / "Application Support" / "Zirozuru";
#else
    data = home / "data" / "Zirozuru";
#endif
    model::Config c = model::Config::make_default();
    port = free_port();
    c.settings.port = port;
    c.settings.local_key = "qv-" + std::string(40, 'l');
    model::Provider p;
    p.id = "up1";
    p.name = "Fake";
    p.kind = model::Kind::openai_chat;
    p.base_url = "http://127.0.0.1:" + std::to_string(upstream.port()) + "/v1";
    p.api_keys = {"sk-fake-upstream-0001"};
    model::ModelCfg m;
    m.id = "fake-model";
    m.price = model::Price{1.0, 2.0, 0.0, 0.0};
    p.models.push_back(m);
    c.providers.push_back(p);
    model::Route r;
    r.id = "route1";
    r.name = "gpt-test";
    r.targets.push_back(model::RouteTarget{"up1", "fake-model", 1});
    c.routes.push_back(r);
    model::ClientKey k;
    k.id = "key1";
    k.name = "Tester";
    k.key = std::string(kAccessKey);
    c.keys.push_back(k);
    write_config(data, c);
  }

  bool serving() {
    return wait_until([&] { return testing_http::Client(port).get("/health").status == 200; }, 20s);
  }

  std::size_t log_lines() {
    const std::string text = read_file(data / "requests.jsonl");
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  std::string app_log() { return read_file(home / "app.log"); }
};

usage::Cell totals(const usage::Ledger& l) {
  usage::Cell sum;
  for (const auto& [day, cells] : l.days)
    for (const auto& [k, c] : cells) sum.add(c);
  return sum;
}

TEST_F(EndToEnd, ServesAllFourDialectsCountsThemAndReadsThemBackAfterARestart) {
  {
    App app(home.path(), home / "app.log");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(serving()) << app_log();
    testing_http::Client client(port);
    for (const auto& call : four_dialects()) {
      auto r = client.post(call.target, call.body, call.headers);
      EXPECT_EQ(r.status, 200) << call.target << " " << r.body;
      const bool streamed = call.body.find("\"stream\":true") != std::string::npos;
      EXPECT_NE(r.body.find(streamed ? "from upstream" : "hello from upstream"), std::string::npos)
          << call.target << " " << r.body;
    }
    // The background loop appends the request log within a pass or two: then every request is in.
    ASSERT_TRUE(wait_until([&] { return log_lines() == 5; }, 20s)) << log_lines();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app_log();
  }
  EXPECT_EQ(upstream.requests().size(), 5u);

  auto ledger = usage::Ledger::from_text(read_file(data / "usage.json"));
  ASSERT_TRUE(ledger.ok()) << ledger.message();
  EXPECT_EQ(totals(*ledger).requests, 5u);
  EXPECT_EQ(totals(*ledger).input, 55u);
  EXPECT_EQ(totals(*ledger).output, 20u);
  auto keys = usage::KeyUsage::from_text(read_file(data / "keys.json"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  ASSERT_TRUE(keys->ledgers.contains("key1"));
  EXPECT_EQ(totals(keys->ledgers.at("key1")).requests, 5u);
  std::set<model::Kind> clients;
  {
    std::istringstream lines(read_file(data / "requests.jsonl"));
    std::string line;
    while (std::getline(lines, line)) {
      auto rec = gateway::RequestRecord::from_json(line);
      ASSERT_TRUE(rec.ok()) << rec.message();
      EXPECT_EQ(rec->status, 200);
      EXPECT_EQ(rec->key_id, "key1");
      EXPECT_EQ(rec->provider_id, "up1");
      clients.insert(rec->client);
    }
  }
  EXPECT_EQ(clients.size(), 4u);

  // A second run starts from what the first one saved.
  {
    App app(home.path(), home / "app.log");
    ASSERT_TRUE(serving()) << app_log();
    auto r = testing_http::Client(port).post(four_dialects()[1].target, four_dialects()[1].body,
                                             four_dialects()[1].headers);
    EXPECT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(wait_until([&] { return log_lines() == 6; }, 20s)) << log_lines();
    EXPECT_EQ(app.stop(SIGTERM), 0) << app_log();
  }
  ledger = usage::Ledger::from_text(read_file(data / "usage.json"));
  ASSERT_TRUE(ledger.ok()) << ledger.message();
  EXPECT_EQ(totals(*ledger).requests, 6u);
  keys = usage::KeyUsage::from_text(read_file(data / "keys.json"));
  ASSERT_TRUE(keys.ok()) << keys.message();
  EXPECT_EQ(totals(keys->ledgers.at("key1")).requests, 6u);
  for (const char* bad : {"config.bad", "usage.bad", "keys.bad", "account.bad"})
    EXPECT_FALSE(fs::exists(data / bad)) << bad;
  auto cfg = model::Config::from_json(read_file(data / "config.json"));
  ASSERT_TRUE(cfg.ok()) << cfg.message();
  EXPECT_EQ(cfg->settings.local_key, "qv-" + std::string(40, 'l'));
}

TEST_F(EndToEnd, AKillInTheMiddleOfTrafficLeavesEveryStateFileReadable) {
  App app(home.path(), home / "app.log");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(serving()) << app_log();
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  // The clients send until the kill; they are stopped and joined however the test ends.
  struct Traffic {
    std::atomic<bool>& stop;
    std::vector<std::thread> clients;
    ~Traffic() { end(); }
    void end() {
      stop = true;
      for (auto& c : clients)
        if (c.joinable()) c.join();
    }
  } traffic{stop, {}};
  for (int t = 0; t < 4; ++t) {
    traffic.clients.emplace_back([&, t] {
      testing_http::Client client(port);
      const auto calls = four_dialects();
      for (int i = 0; !stop; ++i) {
        const auto& call = calls[static_cast<std::size_t>(i + t) % calls.size()];
        if (client.post(call.target, call.body, call.headers).status == 200) ++answered;
      }
    });
  }
  // The kill comes while requests are still going, once the saver has written usage, keys and the
  // request log from this traffic (the loop writes usage and keys after 50 requests): the saver
  // runs beside the requests and may lag far behind their answers on a loaded machine.
  const auto saved = [&] {
    auto ledger = usage::Ledger::from_text(read_file(data / "usage.json"));
    auto keys = usage::KeyUsage::from_text(read_file(data / "keys.json"));
    return ledger.ok() && totals(*ledger).requests > 0 && keys.ok() &&
           keys->ledgers.contains("key1") && log_lines() > 0;
  };
  ASSERT_TRUE(wait_until([&] { return answered.load() >= 120 && saved(); }, 60s))
      << answered.load() << " answered\n"
      << app_log();
  app.stop(SIGKILL);
  traffic.end();

  auto cfg = model::Config::from_json(read_file(data / "config.json"));
  EXPECT_TRUE(cfg.ok()) << cfg.message();
  ASSERT_TRUE(fs::exists(data / "usage.json"));
  auto ledger = usage::Ledger::from_text(read_file(data / "usage.json"));
  EXPECT_TRUE(ledger.ok()) << ledger.message();
  auto keys = usage::KeyUsage::from_text(read_file(data / "keys.json"));
  EXPECT_TRUE(keys.ok()) << keys.message();
  const std::string log = read_file(data / "requests.jsonl");
  std::size_t pos = 0;
  std::size_t lines = 0;
  while (true) {
    auto eol = log.find('\n', pos);
    if (eol == std::string::npos) break;  // a line the kill cut short is skipped when read
    auto rec = gateway::RequestRecord::from_json(std::string_view(log).substr(pos, eol - pos));
    EXPECT_TRUE(rec.ok()) << "line " << lines;
    ++lines;
    pos = eol + 1;
  }
  EXPECT_GT(lines, 0u);

  // The next run reads them all without setting any aside.
  App again(home.path(), home / "app.log");
  ASSERT_TRUE(serving()) << app_log();
  EXPECT_EQ(again.stop(SIGTERM), 0);
  for (const char* bad : {"config.bad", "usage.bad", "keys.bad", "account.bad", "replica.bad"})
    EXPECT_FALSE(fs::exists(data / bad)) << bad;
}

}  // namespace
}  // namespace engine_test
