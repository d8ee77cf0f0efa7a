#pragma once

// What this device saw of each access code's current publication when it first listed it. Kept in
// "account.json" so that a bundle this device owes the holders (its configuration moved away from
// what it saw, and the code was not published since) is still owed after a restart or a new
// sign-in, instead of the first listing after them taking the moved configuration for the seen one.
//
// Plain owned values; callable from any thread.

#include "codec/codec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace engine::shares {

struct Seen {
  std::int64_t rev = 0;  // the publication's revision at the service
  std::string fp;        // the fingerprint this device's configuration gave its settings then
  // The providers of the bundle those settings gave then: whether holders may still have the key
  // of a provider deleted since.
  std::vector<std::string> providers;
  // A change made on this device moved the code's bundle since: only then is a new one this
  // device's to publish (another device's change is published by that device).
  bool own = false;
  // This device published the revision seen: what it takes in from the account since is its to
  // publish too (the device whose edit it was may have listed the code only after making it, and
  // taken the publication's bundle for what its holders have).
  bool published = false;

  friend bool operator==(const Seen&, const Seen&) = default;
};

boost::json::value write_json(const Seen& s);
common::Status read_json(const codec::In& in, Seen& s);

}  // namespace engine::shares
