#pragma once

// How a provider found in a coding agent's files relates to the configured providers: whether one
// of them already serves it, and the provider it becomes when the user takes it over.

#include "agents/import.hpp"
#include "model/config.hpp"

#include <vector>

namespace engine {

// A configured provider already serves the candidate: the same effective address (a candidate
// without one matches only providers whose address is blank) and the candidate's key among its
// keys, compared trimmed.
bool is_known(const agents::Candidate& candidate, const std::vector<model::Provider>& providers);

// A new provider (empty id) with the candidate's name, dialect, address, key and models, each
// model at rate 1.0 without a price or limits.
model::Provider provider_from(const agents::Candidate& candidate);

}  // namespace engine
