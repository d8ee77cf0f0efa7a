#pragma once

// Helpers the dialect tests share.

#include "common/json.hpp"
#include "dialect/dialect.hpp"
#include "dialect/held.hpp"
#include "ir/ir.hpp"
#include "sse/sse.hpp"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dialect_test {

inline boost::json::value J(std::string_view text) { return boost::json::parse(text); }
inline std::string W(const boost::json::value& v) { return common::json::write(v); }

// The request a dialect reads from `body`, which the test expects it to accept; an empty request
// after a failed expectation, so the test goes on to report what else differs.
template <class ParseRequest>
ir::Request parse_ok(ParseRequest parse_request, std::string_view body) {
  auto r = parse_request(J(body));
  EXPECT_TRUE(r.ok()) << body << ": " << (r.ok() ? "" : r.message());
  return r.ok() ? std::move(r).value() : ir::Request{};
}

// Every frame an encoder writes for `events`, its closing frames included.
inline std::vector<sse::SseOut> encode_all(dialect::Encoder& enc,
                                           const std::vector<ir::Event>& events) {
  std::vector<sse::SseOut> out;
  for (const auto& e : events) {
    auto f = enc.encode(e);
    out.insert(out.end(), f.begin(), f.end());
  }
  auto f = enc.finish();
  out.insert(out.end(), f.begin(), f.end());
  return out;
}

// The events in the order a decoder made for whole calls passes them on, when an OpenAI chat
// upstream sent them in this order (see dialect::CallOrder): each call whole before what came
// after it.
inline std::vector<ir::Event> in_call_order(std::vector<ir::Event> events) {
  dialect::CallOrder order(true);
  std::vector<ir::Event> out;
  order.pass(events, out);
  order.release(out);
  return out;
}

}  // namespace dialect_test
