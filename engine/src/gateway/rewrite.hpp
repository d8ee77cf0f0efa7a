#pragma once

// Rewriting of upstream request bodies (the provider's own body edits, the user's system prompt,
// clamping of the requested output length) and splitting of reasoning text that a model writes
// between "<think>" tags into the answer. Pure functions and one small per-stream state; nothing
// here fails: an unusable setting or an unexpected body shape leaves that part unchanged.

#include "ir/ir.hpp"
#include "model/config.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace gateway::rewrite {

// The provider's body edits: its `body_set` object merged in (recursively for nested objects, new
// members appended, existing ones replaced in place), then each `body_drop` path ("a.b.0")
// removed, keeping the order of the remaining members.
void apply_fields(boost::json::value& body, const model::Provider& provider);

// apply_fields, then the system prompt of the policies, then the output clamp, each in the form of
// the provider's dialect.
void apply(boost::json::value& body, const model::Provider& provider,
           std::string_view upstream_model, const model::Policies& policies);

// True when apply leaves every body as it is for this provider, model and policies: no fields to
// set or drop, no system prompt, no output limit to clamp to.
bool leaves_body_alone(const model::Provider& provider, std::string_view upstream_model,
                       const model::Policies& policies);

// Turns passages between "<think>"/"<thinking>" and "</think>"/"</thinking>" in streamed answer
// text into thinking deltas (split) or drops them (strip). Holds back only a possible partial tag
// between calls. One splitter per stream; not shared.
class ThinkSplitter {
 public:
  explicit ThinkSplitter(model::Think mode) : mode_(mode) {}

  // The Text and Thinking events this delta completes, in order.
  std::vector<ir::Event> push(std::string_view delta);
  // What is still held, by the current state: the text of an unclosed passage is thinking.
  std::vector<ir::Event> finish();

 private:
  void emit(std::string_view piece, std::vector<ir::Event>& out) const;

  std::string buf_;
  bool inside_ = false;
  model::Think mode_;
};

// The parts of a complete reply with tagged passages of each Text part split out (keep: as they
// are). A passage is recognised only within one Text part.
std::vector<ir::Part> split_think_parts(std::vector<ir::Part> parts, model::Think think);

}  // namespace gateway::rewrite
