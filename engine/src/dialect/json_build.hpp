#pragma once

// Filling JSON bodies member by member in wire order. Objects are made in their parent's storage
// with room reserved for their members: Boost.JSON's initializer lists cost about twice as much
// per object, and translation builds thousands of small objects per long conversation.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <string_view>

namespace dialect::json_build {

inline boost::json::object& push_object(boost::json::array& a, std::size_t members) {
  auto& o = a.emplace_back(boost::json::object(a.storage())).get_object();
  o.reserve(members);
  return o;
}

inline boost::json::object& put_object(boost::json::object& o, std::string_view key,
                                       std::size_t members) {
  auto& v = o[key];
  v = boost::json::object(o.storage());
  auto& inner = v.get_object();
  inner.reserve(members);
  return inner;
}

inline boost::json::array& put_array(boost::json::object& o, std::string_view key,
                                     std::size_t elements) {
  auto& v = o[key];
  v = boost::json::array(o.storage());
  auto& inner = v.get_array();
  inner.reserve(elements);
  return inner;
}

}  // namespace dialect::json_build
