#pragma once

// The JSON form of routes (with their targets) and of the privacy and prompt policies (masking
// settings, custom rules, system prompt). Every key may be missing on reading; a route leaves out
// sticky_minutes 0, everything else is always written. A Policies{} value is the all-off policies
// that "config.json" leaves out.

#include "codec/codec.hpp"
#include "model/config.hpp"
#include "model/enums_json.hpp"

namespace model {

common::Status read_json(const codec::In& in, Route& out);
common::Status read_json(const codec::In& in, RouteTarget& out);
common::Status read_json(const codec::In& in, Policies& out);
common::Status read_json(const codec::In& in, MaskCfg& out);
common::Status read_json(const codec::In& in, MaskRule& out);
common::Status read_json(const codec::In& in, SystemPrompt& out);

boost::json::value write_json(const Route& r);
boost::json::value write_json(const RouteTarget& t);
boost::json::value write_json(const Policies& p);
boost::json::value write_json(const MaskCfg& m);
boost::json::value write_json(const MaskRule& r);
boost::json::value write_json(const SystemPrompt& s);

}  // namespace model
