#pragma once

// What access codes share of a configuration. A code's holders get what the account holds, so
// that every device of the account builds the same bundle for it and none undoes another's
// publication. A provider or route this device holds too large to sync is, on every other device,
// the account's copy from before it grew: codes share that copy, or leave it out when the account
// has none (or keeps it at the last time there is, where each device has its own). Either way it
// is still the owner's: it is never taken for deleted.
//
// A pure function of its inputs; the engine calls it under its state lock.

#include "engine/shares/views.hpp"
#include "model/config.hpp"
#include "replica/replica.hpp"

#include <string_view>
#include <vector>

namespace engine::account {

// `config` with the account's copies (from `account`, secrets sealed under `email`) in place of
// the providers and routes too large to sync; those without a copy left out. `too_large` gets the
// providers too large to sync, when given.
model::Config with_account_copies(const model::Config& config, const replica::Replica& account,
                                  std::string_view email,
                                  std::vector<shares::TooLarge>* too_large = nullptr);

}  // namespace engine::account
