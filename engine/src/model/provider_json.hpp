#pragma once

// The JSON form of a provider and the records inside it: what "config.json", the configuration
// export, sync items and share bundles hold. Every key may be missing on reading (an empty object
// is the default provider); the writers leave out price_ratio 1.0, the default budget (limit 0.0 in
// period month), an empty body_set and body_drop, think keep and the default balance query, and in
// a model the absent price and context / max_output 0. Share fingerprints hash the compact text,
// so key order, omissions and number text here are part of the format.

#include "codec/codec.hpp"
#include "model/config.hpp"
#include "model/enums_json.hpp"

namespace model {

common::Status read_json(const codec::In& in, Provider& out);
common::Status read_json(const codec::In& in, ModelCfg& out);
common::Status read_json(const codec::In& in, Price& out);
common::Status read_json(const codec::In& in, Budget& out);
common::Status read_json(const codec::In& in, BalanceCfg& out);

boost::json::value write_json(const Provider& p);
boost::json::value write_json(const ModelCfg& m);
boost::json::value write_json(const Price& p);
boost::json::value write_json(const Budget& b);
boost::json::value write_json(const BalanceCfg& b);

}  // namespace model
