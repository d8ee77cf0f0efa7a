#pragma once

// The text forms of the configuration enums in every record: the lower-case variant names, or an
// object with that one key holding null on reading.

#include "codec/codec.hpp"
#include "model/enums.hpp"

namespace model {

common::Status read_json(const codec::In& in, Kind& out);
common::Status read_json(const codec::In& in, Strategy& out);
common::Status read_json(const codec::In& in, Period& out);
common::Status read_json(const codec::In& in, Think& out);
common::Status read_json(const codec::In& in, MaskMode& out);
common::Status read_json(const codec::In& in, Theme& out);

boost::json::value write_json(Kind e);
boost::json::value write_json(Strategy e);
boost::json::value write_json(Period e);
boost::json::value write_json(Think e);
boost::json::value write_json(MaskMode e);
boost::json::value write_json(Theme e);

}  // namespace model
