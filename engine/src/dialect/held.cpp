#include "dialect/held.hpp"

namespace dialect {

std::vector<const ir::Event*> release_order(const std::vector<ir::Event>& held) {
  std::vector<const ir::Event*> out;
  out.reserve(held.size());
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (held[i].is<ir::Event::ToolArgs>()) continue;
    out.push_back(&held[i]);
    const auto* call = held[i].as<ir::Event::ToolCall>();
    if (!call) continue;
    for (std::size_t j = i + 1; j < held.size(); ++j) {
      const auto* again = held[j].as<ir::Event::ToolCall>();
      if (again && again->index == call->index) break;
      const auto* args = held[j].as<ir::Event::ToolArgs>();
      if (args && args->index == call->index) out.push_back(&held[j]);
    }
  }
  return out;
}

}  // namespace dialect
