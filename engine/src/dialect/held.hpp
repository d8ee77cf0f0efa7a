#pragma once

// Stream encoders whose client keeps one tool call open at a time hold back what arrives while a
// call is open (other calls, their argument fragments, text); this is the order in which the held
// events go out once the open call may close.

#include "ir/ir.hpp"

#include <vector>

namespace dialect {

// Every held event but argument fragments, in arrival order, each announced call followed at once
// by its fragments (those that arrived after it and before the call was announced again); a
// fragment that came before any call of its number has nowhere to go and is left out.
std::vector<const ir::Event*> release_order(const std::vector<ir::Event>& held);

}  // namespace dialect
