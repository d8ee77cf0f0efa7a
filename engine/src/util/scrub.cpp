#include "util/scrub.hpp"

#include "common/events.hpp"

namespace util {

// One pattern for the whole engine: the event log below util owns it.
std::string scrub_secrets(std::string_view text) { return common::scrub_secrets_text(text); }

}  // namespace util
