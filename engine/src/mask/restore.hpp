#pragma once

// Putting masked values back into replies. Upstream models see placeholders instead of secrets and
// often repeat them; every placeholder of the request's own masking run is turned back into its
// secret before the client sees the reply. In a stream a placeholder can be cut between two
// events, so StreamRestorer holds an event back while a string of it may end in the beginning of a
// placeholder, until the next event completes it.

#include "mask/mask.hpp"
#include "sse/sse.hpp"

#include <boost/json/fwd.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mask::restore {

// Only the last this many bytes of a string are searched for a partial placeholder.
inline constexpr std::size_t kLookBack = 40;

// (ready, tail): the part of a text that can be restored and sent now, and the possibly partial
// placeholder at its end that must wait for the next event.
std::pair<std::string_view, std::string_view> split_tail(std::string_view text);

// False only when no string of the JSON text `data` holds a "{", written or escaped: every
// placeholder and every piece of one that an event can end in begins with one, so such an event
// has nothing to restore or hold back. Keys are read as strings too; for text that is not JSON
// the answer means nothing.
bool may_hold_brace(std::string_view data);

// False only when no string of the JSON text `data` can hold a whole placeholder: the text has
// no "{{" and no escape that could stand for a brace.
bool may_hold_placeholder(std::string_view data);

// An object whose "type" is a string containing "function_call_arguments".
bool is_argument_event(const boost::json::value& doc);

// Called for every string of a document, depth first in document order, with its JSON Pointer and
// whether it is tool-argument text (itself JSON, so restored values must be escaped). The visitor
// may change the string.
using Visitor = std::function<void(std::string_view path, bool escape, boost::json::string& s)>;
void walk_strings(boost::json::value& doc, bool argument_event, const Visitor& visit);

// Restores the request's placeholders in every string of a reply document, in place; true when
// anything was restored.
bool restore_json(boost::json::value& doc, const Lease& lease);

// Rewrites the outgoing events of one streamed reply. Used by one task at a time.
//
// A reply with several choices (the top-level "choices" or "candidates" array, each element
// named by its "index") streams them interleaved, and so may the tool calls of one choice (its
// delta's "tool_calls", each named by its "index") and the blocks of a reply (named at the top of
// an event by "index", or "output_index" and "content_index"). Each of them holds back and
// completes its own placeholder, so a piece of one is never joined to a piece of another. What a
// lane holds waits for the lane's next text or its end: an event that names neither (a ping, an
// empty delta) leaves it held. Events go out in the order they came: one held back keeps the
// events behind it waiting.
class StreamRestorer {
 public:
  explicit StreamRestorer(std::shared_ptr<const Lease> lease);
  ~StreamRestorer();
  StreamRestorer(StreamRestorer&&) noexcept;
  StreamRestorer& operator=(StreamRestorer&&) noexcept;

  // The events to send in place of this one, in order: none (held), or the events it lets go,
  // itself among them when it needs nothing more. Data that is not JSON passes unchanged (after
  // releasing what is held); an event that needed no change is passed on with its bytes as
  // received.
  std::vector<sse::SseOut> push(sse::SseOut ev);

  // At the end of the stream: the held events, restored as far as their placeholders are
  // complete.
  std::vector<sse::SseOut> flush();

  bool holding() const { return !waiting_.empty(); }

 private:
  struct Pending;
  struct Waiting;
  void settle(Waiting& w, const Pending& p, std::string_view text) const;
  void drain(std::vector<sse::SseOut>& out);

  std::shared_ptr<const Lease> lease_;
  // Events not sent yet, oldest first; the first one waits for the rest of a placeholder.
  std::vector<Waiting> waiting_;
};

}  // namespace mask::restore
