#pragma once

// The engine's own network operations behind the facade's slow calls (engine.hpp): model lists,
// connection checks, the update check, the price catalog download and balance queries. Each runs
// as one task on the engine's runtime, takes the state lock only to copy settings or to store its
// outcome (never across a network wait), has its own total time-out and reply cap, and turns
// every failure into one sentence for the user.

#include "common/result.hpp"
#include "engine/config/test_result.hpp"
#include "engine/engine.hpp"
#include "model/config.hpp"
#include "net/client.hpp"
#include "update/release.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// A request of the engine's own: the host pins of the options and a time-out for the whole
// exchange.
net::Request own_request(const Inner& inner, std::string url, std::chrono::milliseconds total);

// The release feed read: the newer release or none, stored for latest_release unless it failed.
boost::asio::awaitable<common::Result<std::optional<update::Release>>> check_release(Engine engine);

boost::asio::awaitable<common::Result<config::TestResult>> run_self_test(Engine engine);

}  // namespace engine

namespace engine::config {

inline constexpr std::size_t kReplyCap = 4 * 1024 * 1024;
inline constexpr std::string_view kReplyTooBig = "服务商返回的内容太大了";

// The whole body, or `too_big` as soon as more than `cap` bytes arrived, or the read's failure.
boost::asio::awaitable<common::Result<std::string>> read_capped(
    net::Body& body, std::size_t cap = kReplyCap, std::string_view too_big = kReplyTooBig);

boost::asio::awaitable<common::Result<std::vector<std::string>>> list_models(
    Engine engine, model::Provider provider);

// A reply to a probe: any 2xx passes, with the model's words when the dialect's reader finds some.
TestResult judge(model::Kind kind, std::uint16_t status, std::string_view body,
                 std::uint64_t elapsed_ms);

// One tiny chat request with one key; every failure is a verdict.
boost::asio::awaitable<TestResult> probe(const Inner& inner, const model::Provider& provider,
                                         net::ClientHandle client, std::string model,
                                         std::string key);

boost::asio::awaitable<common::Result<TestResult>> run_test(Engine engine,
                                                            model::Provider provider);

}  // namespace engine::config

namespace engine::extras {

boost::asio::awaitable<common::Result<std::size_t>> download_catalog(Engine engine);

// The providers whose balance switch is on, in configured order; only the one with `id` if given.
std::vector<model::Provider> balance_targets(const std::vector<model::Provider>& providers,
                                             const std::optional<std::string>& id);

// Queries the targets one after another and stores one entry per provider. Without an id it
// does nothing while another query runs.
boost::asio::awaitable<void> query_balances(Engine engine, std::optional<std::string> id);

}  // namespace engine::extras
