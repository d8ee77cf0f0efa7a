#include "model/enums_json.hpp"

namespace model {

namespace {

template <class E>
common::Status read_variant(const codec::In& in, E& out, std::string_view enum_name) {
  return codec::read_enum(in, out, variant_names<E>(), enum_name);
}

template <class E>
boost::json::value write_variant(E e) {
  return codec::enum_value(variant_names<E>(), static_cast<std::size_t>(e));
}

}  // namespace

common::Status read_json(const codec::In& in, Kind& out) { return read_variant(in, out, "Kind"); }
common::Status read_json(const codec::In& in, Strategy& out) {
  return read_variant(in, out, "Strategy");
}
common::Status read_json(const codec::In& in, Period& out) {
  return read_variant(in, out, "Period");
}
common::Status read_json(const codec::In& in, Think& out) { return read_variant(in, out, "Think"); }
common::Status read_json(const codec::In& in, MaskMode& out) {
  return read_variant(in, out, "MaskMode");
}
common::Status read_json(const codec::In& in, Theme& out) { return read_variant(in, out, "Theme"); }

boost::json::value write_json(Kind e) { return write_variant(e); }
boost::json::value write_json(Strategy e) { return write_variant(e); }
boost::json::value write_json(Period e) { return write_variant(e); }
boost::json::value write_json(Think e) { return write_variant(e); }
boost::json::value write_json(MaskMode e) { return write_variant(e); }
boost::json::value write_json(Theme e) { return write_variant(e); }

}  // namespace model
