#pragma once

// The JSON form of "config.json": the configuration with its settings and access keys, holding the
// provider, route and policy forms. Reading starts from Config::make_default() except that missing
// policies are the all-off Policies{}; the writer mirrors that by leaving all-off policies out, and
// leaves out "keys" when there are none and "keep_awake" when it is false. Values are read as they
// stand (no clamping); the engine sanitises the settings after loading.
//
//   model::Config::from_json(bytes)            file text → configuration or reading error
//   codec::append_pretty(out, config)          the file text
//   util::load_json<model::Config>(path, model::Config::from_json)
//   util::save_json(path, config, true, codec::append_pretty<model::Config>)

#include "codec/codec.hpp"
#include "model/config.hpp"
#include "model/provider_json.hpp"
#include "model/route_json.hpp"

namespace model {

common::Status read_json(const codec::In& in, Config& out);
common::Status read_json(const codec::In& in, Settings& out);
common::Status read_json(const codec::In& in, ClientKey& out);
common::Status read_json(const codec::In& in, KeyLimit& out);

boost::json::value write_json(const Config& c);
boost::json::value write_json(const Settings& s);
boost::json::value write_json(const ClientKey& k);
boost::json::value write_json(const KeyLimit& l);

}  // namespace model
