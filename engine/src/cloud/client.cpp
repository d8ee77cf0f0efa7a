/*
 * Turns each cloud call into a JSON body, one POST and a typed result or a Failure. All calls go
 * through post; exchange adds decoding of the reply and plain discards it. The body builders and
 * the *_of readers hold no network code, so the same steps can be run around an exchange made
 * elsewhere. Failures pass upward with their kind unchanged, because the retry in call depends on
 * telling transport failures from the rest.
 */
#include "cloud/client.hpp"

#include "common/json.hpp"
#include "net/describe.hpp"
#include "net/read.hpp"
#include "util/text.hpp"

#include <boost/json/value.hpp>

namespace cloud {

namespace asio = boost::asio;
namespace json = boost::json;

namespace detail {
// Lets call treat a proxy text of nothing but whitespace as no proxy at all. It is defined here so
// that the header's template needs no text utilities.
bool is_blank(std::string_view text) { return util::trim(text).empty(); }
}  // namespace detail

// Takes its arguments by value so that they live in the coroutine frame across each suspension.
// The checks run in a fixed order: sending, size, reading, and last the meaning of status and
// body.
asio::awaitable<Outcome<json::value>> post(net::ClientHandle client, Site site, std::string path,
                                           std::optional<std::string> token, json::object body) {
  net::Request req;
  req.method = "POST";
  // Plain concatenation: the base has no trailing slash, so the path must begin with one.
  req.url = site.base + path;
  req.headers.emplace_back("content-type", "application/json");
  // Without a token no authorization header is sent at all, as for send_code and verify.
  if (token) req.headers.emplace_back("authorization", "Bearer " + *token);
  req.body = common::json::write(json::value(std::move(body)));
  req.total_timeout = site.timeout;

  auto sent = co_await client->send(std::move(req));
  // Marked as transport so that call may try again through the proxy.
  if (!sent) co_return Failure::transport(net::describe(sent.error()));
  net::Response& res = sent.value();

  // One byte over the cap is enough to know the reply is too large; the client's own time-out
  // bounds the reading.
  net::Collected got = co_await net::collect(res.body, kMaxReply + 1);
  // A body of exactly 4194304 bytes passes and one of 4194305 is refused. The size is tested
  // before the read error, so an oversized reply is never reported as a transport failure and does
  // not set off the proxy attempt.
  if (got.data.size() > kMaxReply) co_return Failure::other(kTooLarge);
  // A body that broke off is dropped here, so a partial text is never parsed as a reply.
  if (got.error) co_return Failure::transport(net::describe(*got.error));

  co_return read_reply(res.status, got.data);
}

namespace {

// Starts from the defaults and overwrites only with non-zero values: a reply of 0 and 90 gives 600
// s validity and a 90 s wait.
CodeSent code_sent(const CodeReply& r) {
  CodeSent s;
  if (r.expires_in != 0) s.expires_in = r.expires_in;
  if (r.resend_after != 0) s.resend_after = r.resend_after;
  return s;
}

// A call whose reply is read as R.
template <class R>
asio::awaitable<Outcome<R>> exchange(net::ClientHandle client, Site site, std::string_view path,
                                     std::optional<std::string> token, json::object body) {
  // The path is held as a view until this copy, so callers must pass text that lives until the
  // coroutine runs; the literals used below do.
  auto got = co_await post(std::move(client), std::move(site), std::string(path), std::move(token),
                           std::move(body));
  // Moves the failure over as it is, since only the success type differs between the two outcomes.
  if (!got) co_return std::move(got).error();
  co_return decode_reply<R>(std::move(got).value());
}

// A call whose 2xx JSON reply is not read.
asio::awaitable<Outcome<void>> plain(net::ClientHandle client, Site site, std::string_view path,
                                     std::string token, json::object body) {
  // The token is a plain string here, not an optional one: every call made this way is sent with
  // an authorization header.
  auto got = co_await post(std::move(client), std::move(site), std::string(path), std::move(token),
                           std::move(body));
  if (!got) co_return std::move(got).error();
  co_return Outcome<void>{};
}

}  // namespace

// Sent without a token, as the caller has only an e-mail address at this point. Zero times in the
// reply are replaced by code_sent.
asio::awaitable<Outcome<CodeSent>> send_code(net::ClientHandle client, Site site,
                                             std::string email) {
  json::object body;
  body["email"] = email;
  auto r = co_await exchange<CodeReply>(std::move(client), std::move(site), "/v1/auth/send_code",
                                        std::nullopt, std::move(body));
  if (!r) co_return std::move(r).error();
  co_return code_sent(*r);
}

asio::awaitable<Outcome<VerifyReply>> verify(net::ClientHandle client, Site site, std::string email,
                                             std::string code, std::string device) {
  json::object body;
  body["email"] = email;
  body["code"] = code;
  body["device"] = device;
  auto r = co_await exchange<VerifyReply>(std::move(client), std::move(site), "/v1/auth/verify",
                                          std::nullopt, std::move(body));
  // A reply can decode well and still carry no token, which would leave the caller with a login it
  // cannot use. It becomes an "other" failure, so call does not repeat the request. An earlier
  // failure skips this test and is returned unchanged.
  if (r && r->token.empty()) co_return Failure::other(kNoToken);
  co_return r;
}

// The flag is written in both cases, so false goes out explicitly instead of being left out.
asio::awaitable<Outcome<void>> logout(net::ClientHandle client, Site site, std::string token,
                                      bool all) {
  json::object body;
  body["all"] = all;
  co_return co_await plain(std::move(client), std::move(site), "/v1/auth/logout", std::move(token),
                           std::move(body));
}

asio::awaitable<Outcome<void>> delete_account(net::ClientHandle client, Site site,
                                              std::string token) {
  // The braces make an empty JSON object, so the body is still valid JSON and the token alone says
  // which account is meant.
  co_return co_await plain(std::move(client), std::move(site), "/v1/account/delete",
                           std::move(token), {});
}

asio::awaitable<Outcome<DeviceList>> list_devices(net::ClientHandle client, Site site,
                                                  std::string token) {
  auto r = co_await exchange<DevicesReply>(std::move(client), std::move(site), "/v1/devices",
                                           std::move(token), {});
  if (!r) co_return std::move(r).error();
  // The reply is decoded in two steps: first the envelope with its time, then the rows inside it.
  co_return DeviceList{r->time, decode_rows<Row>(r->devices)};
}

// The signed-in counterpart of send_code: it names a device id instead of an address, and its
// times go through the same zero rule.
asio::awaitable<Outcome<CodeSent>> device_code(net::ClientHandle client, Site site,
                                               std::string token, std::string id) {
  json::object body;
  body["id"] = id;
  auto r = co_await exchange<CodeReply>(std::move(client), std::move(site), "/v1/devices/send_code",
                                        std::move(token), std::move(body));
  if (!r) co_return std::move(r).error();
  co_return code_sent(*r);
}

asio::awaitable<Outcome<void>> revoke_device(net::ClientHandle client, Site site, std::string token,
                                             std::string id, std::string code) {
  json::object body;
  body["id"] = id;
  body["code"] = code;
  co_return co_await plain(std::move(client), std::move(site), "/v1/devices/revoke",
                           std::move(token), std::move(body));
}

// Builds the body from copies, so nothing in it refers to the arguments afterwards. An empty item
// list still goes out as an empty array, and an empty version as an empty string; only the device
// is dropped when empty.
json::object sync_body(const std::vector<replica::WireItem>& items, const std::string& version,
                       const std::string& device) {
  json::array wire;
  wire.reserve(items.size());
  for (const auto& item : items) wire.push_back(item.to_value());
  json::object body;
  body["items"] = std::move(wire);
  body["version"] = version;
  if (!device.empty()) body["device"] = device;
  return body;
}

// Has two ways to fail: the exchange itself, whose failure is passed on, and a reply that does not
// decode. The raw items become entries only after both have succeeded.
Outcome<Synced> synced_of(Outcome<json::value> reply) {
  if (!reply) return std::move(reply).error();
  auto r = decode_reply<SyncReply>(std::move(reply).value());
  if (!r) return std::move(r).error();
  return Synced{std::move(r->version), r->time, r->same, replica::entries_from_values(r->items)};
}

// Applies the same empty-token rule as verify to a reply already in hand; a change to the rule
// belongs in both places.
Outcome<VerifyReply> verify_of(Outcome<json::value> reply) {
  if (!reply) return std::move(reply).error();
  auto r = decode_reply<VerifyReply>(std::move(reply).value());
  if (r && r->token.empty()) return Failure::other(kNoToken);
  return r;
}

Outcome<Put> put_of(Outcome<json::value> reply) {
  if (!reply) return std::move(reply).error();
  return decode_reply<Put>(std::move(reply).value());
}

// Works like list_devices: the envelope first, then its rows, with the reply's time kept beside
// them.
Outcome<ShareList> share_list_of(Outcome<json::value> reply) {
  if (!reply) return std::move(reply).error();
  auto r = decode_reply<SharesReply>(std::move(reply).value());
  if (!r) return std::move(r).error();
  return ShareList{r->time, decode_rows<ShareRecord>(r->shares)};
}

json::object put_share_body(const std::string& id, const std::string& owner_blob,
                            const std::string& bundle, std::uint32_t max_devices,
                            std::int64_t expires_at, std::optional<std::int64_t> base_rev) {
  json::object body;
  body["id"] = id;
  body["owner_blob"] = owner_blob;
  body["bundle"] = bundle;
  body["max_devices"] = max_devices;
  body["expires_at"] = expires_at;
  // Tests presence, not value: a base revision of 0 is still sent, while none leaves the key out.
  if (base_rev) body["base_rev"] = *base_rev;
  return body;
}

asio::awaitable<Outcome<Synced>> sync(net::ClientHandle client, Site site, std::string token,
                                      std::vector<replica::WireItem> items, std::string version,
                                      std::string device) {
  // The body is complete before post starts, so the references sync_body takes are needed only
  // during this expression.
  co_return synced_of(co_await post(std::move(client), std::move(site), "/v1/sync",
                                    std::move(token), sync_body(items, version, device)));
}

asio::awaitable<Outcome<ShareList>> list_shares(net::ClientHandle client, Site site,
                                                std::string token) {
  co_return share_list_of(
      co_await post(std::move(client), std::move(site), "/v1/shares", std::move(token), {}));
}

asio::awaitable<Outcome<Put>> put_share(net::ClientHandle client, Site site, std::string token,
                                        std::string id, std::string owner_blob, std::string bundle,
                                        std::uint32_t max_devices, std::int64_t expires_at,
                                        std::optional<std::int64_t> base_rev) {
  // Uses exchange directly, which decodes the reply to the same type as put_of.
  co_return co_await exchange<Put>(
      std::move(client), std::move(site), "/v1/shares/put", std::move(token),
      put_share_body(id, owner_blob, bundle, max_devices, expires_at, base_rev));
}

asio::awaitable<Outcome<void>> delete_share(net::ClientHandle client, Site site, std::string token,
                                            std::string id) {
  json::object body;
  body["id"] = id;
  co_return co_await plain(std::move(client), std::move(site), "/v1/shares/delete",
                           std::move(token), std::move(body));
}

// The state text goes out as given; no set of permitted values is checked here.
asio::awaitable<Outcome<void>> set_share_state(net::ClientHandle client, Site site,
                                               std::string token, std::string id,
                                               std::string state) {
  json::object body;
  body["id"] = id;
  body["state"] = state;
  co_return co_await plain(std::move(client), std::move(site), "/v1/shares/state", std::move(token),
                           std::move(body));
}

// Here "id" names the share and "device" the device to take off it, whereas in revoke_device "id"
// is the device itself.
asio::awaitable<Outcome<void>> remove_share_device(net::ClientHandle client, Site site,
                                                   std::string token, std::string id,
                                                   std::string device) {
  json::object body;
  body["id"] = id;
  body["device"] = device;
  co_return co_await plain(std::move(client), std::move(site), "/v1/shares/device_remove",
                           std::move(token), std::move(body));
}

asio::awaitable<Outcome<Usage>> share_usage(net::ClientHandle client, Site site, std::string token,
                                            std::string id) {
  json::object body;
  body["id"] = id;
  // The span is fixed here at 35 days; callers cannot choose another.
  body["days"] = 35;
  co_return co_await exchange<Usage>(std::move(client), std::move(site), "/v1/shares/usage",
                                     std::move(token), std::move(body));
}

}  // namespace cloud
