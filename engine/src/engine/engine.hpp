#pragma once

// The engine facade: the one object through which the user interface reaches the configuration,
// the stores, the gateway and the network operations. `Engine` is a handle; copies share one
// engine, which lives as long as any handle or any task holding one.
//
// Every operation takes the engine's state lock only for its own short work. Quick operations
// return their result at once (owned copies); slow ones return a Pending reply (engine/pending.hpp).
// Changes the views show are announced on the change feed after the lock is released.
//
// Thread safety: every operation may be called from any thread; the user interface calls them from
// its main thread. start and shutdown are called once each, from the main thread.

#include "agents/agents.hpp"
#include "agents/import.hpp"
#include "agents/snippets.hpp"
#include "cloud/basics.hpp"
#include "common/events.hpp"
#include "common/result.hpp"
#include "engine/account/views.hpp"
#include "engine/changes.hpp"
#include "engine/config/import.hpp"
#include "engine/config/test_result.hpp"
#include "engine/extras.hpp"
#include "engine/pending.hpp"
#include "gateway/route/health.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"
#include "update/release.hpp"
#include "usage/ledger.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace share::bundle {
struct ShareConfig;
}

namespace mask {
struct Preview;
}

namespace engine {

class Inner;
class Engine;

// The share records the facade hands out; complete in engine/shares/views.hpp.
namespace shares {
struct ShareView;
struct ShareList;
struct ShareUsage;
struct Shareable;
}  // namespace shares

// The gateway as the pages show it.
struct GatewayStatus {
  std::string text;  // empty while it runs normally, else why the last start failed
  std::uint16_t port = 18800;
  bool gateway_on = true;
  bool running = false;  // a listener is bound
  bool lan = false;
  // A gateway task is still on its way: `text` and `running` may yet tell of the settings before.
  bool starting = false;
  friend bool operator==(const GatewayStatus&, const GatewayStatus&) = default;
};

// The coding agents' statuses, indexed by agents::Tool; none for an agent whose files have not
// yet been read (a read may take long, or never end, where they lie on a dead mount).
using AgentStatuses = std::array<std::optional<agents::Status>, 4>;

// Reads one agent's status from its files (agents::status's parameters).
using AgentStatusReader = std::function<agents::Status(
    agents::Tool, const std::filesystem::path& data_dir, std::uint16_t port, std::string_view key)>;

// The price catalog as the prices page shows it.
struct CatalogInfo {
  std::size_t builtin = 0;      // models of the built-in table
  std::size_t downloaded = 0;   // models taken over from the last download; 0 before any
  std::int64_t updated_at = 0;  // Unix seconds of that download
  friend bool operator==(const CatalogInfo&, const CatalogInfo&) = default;
};

struct CostSummary {
  std::uint64_t cost = 0;      // millionths of a US dollar, at current prices
  std::uint64_t unpriced = 0;  // successful requests of models without any price
  friend bool operator==(const CostSummary&, const CostSummary&) = default;
};

// The cloud steps of a background pass, run in the loop's own task after saving: the settings-sync
// round, then the share refresh and republish timing. They take the state lock only for decisions
// and copies, never across an await.
class CloudSteps {
 public:
  virtual ~CloudSteps() = default;
  virtual boost::asio::awaitable<void> round_step(Engine engine) = 0;
  virtual boost::asio::awaitable<void> share_step(Engine engine) = 0;
};

// Time limits of the engine's own network operations, each for the whole exchange.
struct NetTimeouts {
  std::chrono::milliseconds models{25'000};
  std::chrono::milliseconds probe{60'000};
  std::chrono::milliseconds self_test{90'000};
  std::chrono::milliseconds update{12'000};
  std::chrono::milliseconds catalog{60'000};
  std::chrono::milliseconds balance{20'000};
};

// The product site the program talks to and sends the user to.
inline constexpr std::string_view kSiteBase = "https://zirozuru.app";

struct Options {
  // Wall clock, Unix milliseconds: usage days and quota periods read it.
  std::function<std::int64_t()> clock;
  // The keep-awake child's command line for this process's id (the platform layer builds it).
  // Unset: keep-awake never starts a child.
  std::function<std::vector<std::string>(long pid)> keep_awake_command;
  // Longest wait between two passes of the background loop.
  std::chrono::milliseconds pass_period{2000};
  // None: the engine's own sync and share steps.
  std::shared_ptr<CloudSteps> cloud;
  // The product site (release feed, download page, invitations), its download server and the public price
  // catalog's document.
  std::string site_base = std::string(kSiteBase);
  std::string download_base = "https://download.zirozuru.app";
  std::string catalog_url = "https://models.dev/api.json";
  // Host pins ("host:port:address") for the engine's own requests.
  std::vector<std::string> resolve;
  // The command that prints the computer's name (the platform layer's); empty: the host name.
  std::vector<std::string> device_name_command;
  // The system's host name; unset: gethostname.
  std::function<std::string()> host_name;
  // Monotonic time for the save rule (so that a wall clock set back does not hold saves off), the
  // account's clock, the balance tick and the device-name cache; unset: the system's clock that
  // counts through sleep (util::boot_clock).
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // Names the boot `monotonic` counts from, so that a stamp taken before a restart can still be
  // placed by it; unset: the system's (util::boot_id).
  std::function<std::string()> boot_id;
  NetTimeouts timeouts;
  // The cloud service and the time-out of one exchange with it. The program always starts with
  // the built-in address; only tests point it elsewhere.
  std::string cloud_base = std::string(cloud::kBase);
  std::chrono::milliseconds cloud_timeout = cloud::kTimeout;
  // How an agent's status is read from its files; unset: agents::status. Tests stand in one that
  // does not return, as a read on a dead mount does not.
  AgentStatusReader agent_status;
};

// A usage export as it was saved: the CSV text, and the path of the file written or why none was.
struct SavedCsv {
  std::string csv;
  std::string path;     // empty when nothing was written
  std::string failure;  // the user's sentence when nothing was written
  friend bool operator==(const SavedCsv&, const SavedCsv&) = default;
};
// Writes an export's CSV where the caller wants it (the platform's Downloads folder); the path
// written or the user's sentence. Runs on the engine's thread.
using CsvSaver = std::function<common::Result<std::string>(std::string_view csv)>;

class Engine {
 public:
  // Reads the data directory's state files, builds the runtime and the gateway's shared state,
  // pushes the configuration and starts the gateway task and the background loop, whose first
  // pass has the coding agents' statuses read. Never fails; when no runtime can be built the
  // process ends with "无法创建异步运行时".
  static Engine start(const std::filesystem::path& data_dir, Options options = {});

  // Forced save, keep-awake child killed and reaped, gateway stopped (at most 5 s for requests in
  // progress), background loop ended and running tasks given as long to end (a task that does not
  // is abandoned with the runtime's threads). A read or write of an agent's files is not waited
  // for, and none starts afterwards. Blocks the caller until done. The handle stays usable for
  // quick operations.
  void shutdown() const;

  // A new receiving end of the change feed.
  std::shared_ptr<ChangeReceiver> changes() const;

  model::Config config() const;
  model::Settings settings() const;
  // Applies `change` to a copy of the settings; nothing, or the proxy check's message (then
  // nothing is stored).
  std::optional<std::string> edit_settings(
      const std::function<void(model::Settings&)>& change) const;
  // A fresh local key through the settings edit; the edit's message when it was refused.
  common::Result<std::string> reset_local_key() const;
  // Asks for a sync round when signed in and the last one is over 60 s old; wakes the loop.
  void on_foreground() const;
  // Writes every store at once, due or not (the application leaving the screen may be its end).
  void save_now() const;
  // Why the configuration as the engine works with it is not on the disk: the reason the last
  // save could not write "config.json", or that the file is not the engine's to write (it could not
  // be read at start). None while the file holds it, or between an edit and the save that writes
  // it. A change message follows when this starts or stops.
  std::optional<std::string> unsaved() const;
  // Writes the configuration's changes now, on the runtime, and answers once that save has ended:
  // nothing when "config.json" holds every change made before the call, else the user's sentence
  // "改动已生效,但还没存进磁盘:" and the reason `unsaved` gives.
  Pending<void> write_config() const;

  usage::Cell today() const;
  usage::Cell month() const;
  CostSummary cost_today() const;
  CostSummary cost_month() const;
  usage::Report usage_report(usage::Range range) const;
  // Newest first, at most 500.
  std::vector<gateway::RequestRecord> recent(std::size_t count) const;
  // Newest first, at most 200.
  std::vector<common::Event> events() const;
  std::optional<std::string> notice() const;
  void dismiss_notice() const;
  GatewayStatus gateway() const;
  // The served model names of the gateway's current route table.
  std::vector<std::string> models() const;
  // Every API key the gateway has seen fail, copied under the health lock: provider id, key
  // index, the last error and the cool-down end in Unix milliseconds (0 when not cooling down).
  std::vector<gateway::route::KeyHealth> key_health() const;
  // The directory the state files live in (agents' status reads the backups kept there).
  const std::filesystem::path& data_dir() const;
  // Whether the keep-awake tool holds right now: its child runs and has outlived a whole pass
  // period (one that cannot take its lock ends at once and never counts).
  bool keeping_awake() const;
  // Why keep-awake does not hold although wanted: how the tool's last child ended, as "退出码 1"
  // or "被信号 9 结束" followed by ":" and the last line it wrote to its standard error. Empty
  // while it holds, before any child ended, and while keep-awake is not wanted.
  std::string keep_awake_problem() const;
  // Empties usage, per-key usage and the request log; the files follow at the next due save.
  void clear_usage() const;

  // ---- Configuration edits: routes, providers, access keys, policies, prices, export, import.
  // Each changing operation is one configuration commit; a refusal returns the user's message
  // and changes, marks and signals nothing. Operations returning nothing never fail: an unknown
  // id changes nothing and still commits.

  // Replaces the route with the same id in place, else appends it (an empty id gets a new one).
  common::Result<std::string> save_route(model::Route route) const;
  void delete_route(std::string_view id) const;
  // Swaps the route with the one `step` places away when that place exists.
  void move_route(std::string_view id, std::int32_t step) const;
  void set_route_enabled(std::string_view id, bool enabled) const;

  // As save_route; the stored record is replaced whole.
  common::Result<std::string> save_provider(model::Provider provider) const;
  // Also takes the provider out of every route's targets; routes left without targets stay.
  void delete_provider(std::string_view id) const;
  void move_provider(std::string_view id, std::int32_t step) const;
  void set_provider_enabled(std::string_view id, bool enabled) const;
  // A copy named "<name> 副本" right after the source; the copy's id.
  common::Result<std::string> duplicate_provider(std::string_view id) const;

  // An edit keeps the stored secret and creation time; a new key (or an unknown id) gets a new
  // id and secret. The key's id.
  common::Result<std::string> save_key(model::ClientKey key) const;
  // Also drops the key's usage ledger.
  void delete_key(std::string_view id) const;
  // The new secret; the old one stops working at once.
  common::Result<std::string> regenerate_key(std::string_view id) const;
  std::vector<KeyView> keys() const;

  std::optional<std::string> set_policies(model::Policies policies) const;
  model::Policies policies() const;

  // Sets a model's own price (none: the catalog's applies again) and its token limits; the model
  // is found by name ignoring ASCII case.
  std::optional<std::string> set_model_price(std::string_view provider_id, std::string_view model,
                                             std::optional<model::Price> price,
                                             std::uint32_t context, std::uint32_t max_output) const;
  std::vector<extras::PriceRow> price_rows() const;
  // The built-in table's size and the last catalog download.
  CatalogInfo catalog_info() const;
  // Millionths of a US dollar at current prices; none for a failed request or an unpriced model.
  std::optional<std::uint64_t> request_cost(const gateway::RequestRecord& record) const;
  // A provider's spending in the period that contains now.
  CostSummary spent(model::Period period, std::string_view provider_id) const;
  // The last balance result per provider id.
  std::unordered_map<std::string, extras::BalanceEntry> balances() const;

  // Providers, routes and policies as the pretty export text.
  std::string export_config() const;
  // Merges an export (or a pasted config.json) all or nothing.
  common::Result<config::ImportSummary> import_config(std::string_view text) const;
  // The network operations below each run as one task on the runtime and answer with a value or
  // one sentence for the user.

  // The model ids a provider (as the form holds it, saved or not) offers: ascending, no repeats.
  Pending<std::vector<std::string>> fetch_models(model::Provider provider) const;
  // One tiny chat request per usable key (at most 6 at a time) with the provider's first model.
  Pending<config::TestResult> test_provider(model::Provider provider) const;
  // One tiny chat request through the running gateway with the local key.
  Pending<config::TestResult> self_test() const;
  // Reads the release feed: the newer release, or none. A check that did not fail stores its
  // outcome for latest_release and sends a change message.
  Pending<std::optional<update::Release>> check_update() const;
  std::optional<update::Release> latest_release() const;
  // Downloads the public price catalog, stores it as "catalog.json" and reprices at once; the
  // number of models taken over.
  Pending<std::size_t> refresh_catalog() const;
  // Queries the balance of one provider (when its balance switch is on), or of every provider with
  // the switch on when the id is empty; the outcome lands in the balance entries, the reply only
  // says the query is over.
  Pending<void> refresh_balance(std::string provider_id) const;
  // "Mac · {computer name}", or "Mac"; the name is looked up at most once every 600 s.
  std::string device_name() const;

  // The cloud account. Each slow operation answers once with its value or the user's sentence.
  // Asks the service to e-mail a sign-in code to the address.
  Pending<cloud::CodeSent> account_send_code(std::string email) const;
  // Signs in with the e-mailed code; the device's first sync round follows.
  Pending<account::LoggedIn> account_verify(std::string email, std::string code) const;
  // Signs out this device (always, even when the service cannot be reached) or every device of
  // the account (only when the service agreed).
  Pending<void> account_logout(bool all) const;
  Pending<void> account_delete() const;
  Pending<std::vector<account::DeviceView>> account_devices() const;
  // E-mails the code that confirms removing another device of the account.
  Pending<cloud::CodeSent> account_device_code(std::string id) const;
  Pending<void> account_device_remove(std::string id, std::string code) const;
  // Asks for a sync round and answers when the next round ends; at once when signed out. Clears
  // an expired sign-in's stop on automatic rounds.
  Pending<void> account_sync() const;
  account::AccountView account() const;

  // ---- Coding agents and the usage exports. The agents' files are read and written with no
  // engine lock held, and never on the calling thread nor on the runtime's: each agent has a lane
  // of its own (engine/file_lane.hpp), so that a file that never answers holds up that agent's
  // reads and writes and nothing else, shutdown included. What touches the files answers through a
  // pending reply (closed when the engine is shut down before the work starts, or goes), and the
  // statuses the pages show are a copy the engine keeps.

  // The gateway's port and a copy of the local key.
  std::pair<std::uint16_t, std::string> port_and_key() const;
  // The four agents' statuses in agents::Tool order, as last read: beside every background pass
  // (the first right at the start), after agent_apply and agent_restore, and by
  // refresh_agent_statuses. Reads no file; none for an agent until its first read ends.
  AgentStatuses agent_statuses() const;
  // Reads the four statuses again, each on its agent's lane, and answers with them once all four
  // are read; each change sends a change message.
  Pending<AgentStatuses> refresh_agent_statuses() const;
  // Providers found in the agents' files, each flagged when a configured provider serves it.
  Pending<std::vector<std::pair<agents::Candidate, bool>>> import_candidates() const;
  // Saves the candidate as a new provider, last in the list; its id, or save_provider's message.
  common::Result<std::string> import_candidate(const agents::Candidate& candidate) const;
  // Writes the gateway, the local key and the served model names into the agent's files; the
  // user's message either way. The agent's status is read again before the answer; a success
  // sends a change message.
  Pending<std::string> agent_apply(agents::Tool tool) const;
  // Puts the agent's own settings back; as agent_apply.
  Pending<std::string> agent_restore(agents::Tool tool) const;
  // Runs `step`, a short blocking step of the caller's (a file the operating system keeps, such
  // as the login item), as a task on the runtime, so the calling thread does not wait for the
  // disk; answers with its outcome.
  Pending<void> run_blocking(std::function<common::Status()> step) const;
  // The usage ledger, providers by name, costs at current prices.
  std::string export_usage_csv() const;
  // The request log, oldest first.
  std::string export_requests_csv() const;
  // The two exports made and handed to `save` on the engine's thread, so that neither the export
  // nor the disk holds up the caller; the text comes back either way.
  Pending<SavedCsv> save_usage_csv(CsvSaver save) const;
  Pending<SavedCsv> save_requests_csv(CsvSaver save) const;

  // ---- Access codes (records in engine/shares/views.hpp). The slow operations answer with their
  // value or the user's sentence; "还没有登录账号" when signed out. Changes refresh the list.
  shares::ShareList shares() const;
  // What the codes share (the configuration as every device of the account holds it alike), and
  // the providers this device holds otherwise, too large to sync: for the share form's preview and
  // the code's page to show what holders get.
  shares::Shareable shareable() const;
  Pending<void> shares_refresh() const;
  // The text a holder is sent; reads no engine state.
  std::string invite_text(const share::bundle::ShareConfig& config) const;
  // A new code under the cleaned settings (the form's code and creation time are replaced); the
  // new code's row.
  Pending<shares::ShareView> share_create(share::bundle::ShareConfig config) const;
  // New settings for a listed code; its code and creation time are kept.
  Pending<void> share_update(std::string id, share::bundle::ShareConfig config) const;
  Pending<void> share_delete(std::string id) const;
  // "active", "paused" or "revoked", sent as given.
  Pending<void> share_set_state(std::string id, std::string state) const;
  // Does not refresh the list.
  Pending<void> share_device_remove(std::string id, std::string device) const;
  Pending<shares::ShareUsage> share_usage(std::string id) const;

  // ---- The privacy try-out.
  // Masks `sample` under `mask` (settings as typed, saved or not) as a request would be masked,
  // on the runtime: compiling the patterns is the slow part. The vault keeps nothing of it and
  // nothing is sent or recorded. The reply: the sample as it would leave, its findings and the
  // blocking ones (mask/mask.hpp).
  Pending<mask::Preview> privacy_preview(model::MaskCfg mask, std::string sample) const;

  // ---- Plain functions over the records the pages hold: what the gateway and the masker make of
  // them, without a page reaching below the facade. They read no engine state.

  // The setup texts for other tools (agents/snippets.hpp) for a port, key and served model names.
  static std::vector<agents::Snippet> snippets(std::uint16_t port, std::string_view key,
                                               const std::vector<std::string>& models);
  // The model names a gateway serving exactly these providers and routes would list.
  static std::vector<std::string> route_model_names(const std::vector<model::Provider>& providers,
                                                    const std::vector<model::Route>& routes,
                                                    std::string_view fallback);
  // How many of the provider's API keys the gateway would use.
  static std::size_t usable_key_count(const model::Provider& provider);
  // Nothing when a custom masking rule's pattern compiles, else the reason.
  static common::Status check_mask_pattern(std::string_view pattern);

 private:
  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  friend class Inner;
  // Tests and screenshot scenes seed through engine/testing.hpp.
  friend struct Testing;
  std::shared_ptr<Inner> inner_;
};

}  // namespace engine
