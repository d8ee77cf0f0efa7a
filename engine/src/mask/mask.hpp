#pragma once

// The privacy masker: compiles the user's masking policy into rules (built-in detectors, the custom
// word list, the user's own named patterns), replaces findings in request bodies by placeholders
// such as "{{API_KEY_k3j9x2ab}}", and turns those placeholders back into the secrets in replies.
//
// A Masker is built once per masking policy and shared by every request through a shared_ptr. Its
// rules, allow set, combined matcher and salt never change; only the vault (placeholder -> secret)
// and the memos of texts seen before change, each under its own mutexes. All member functions are
// safe to call concurrently.

#include "common/result.hpp"
#include "mask/detectors.hpp"
#include "mask/preview.hpp"
#include "model/config.hpp"
#include "model/request_record.hpp"

#include <boost/json/fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace mask {

struct Rule {
  std::string kind;   // upper-case; enters the placeholder
  std::string label;  // shown to the user in notes and block messages
  std::shared_ptr<const RE2> pattern;
  int group = 0;  // 0 the whole match is the finding, 1 the first capture group
  Validator validator = nullptr;
  Category category = Category::custom;
  Boundary boundary = Boundary::none;
  model::MaskMode mode = model::MaskMode::mask;  // never off: rules that are off are not built
  char pivot = 0;                                // as the detector's
  bool (*lead)(char) = nullptr;
};

// One candidate finding inside one text: byte offsets (end exclusive) and the rule's index.
struct Hit {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t rule = 0;
};

// Lets the placeholder sets and the vault be searched with a string_view, without a copy.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Placeholders one request's masking run produced or reused. A reply restores only these: the vault
// is shared by every caller, and one caller must never receive another caller's secrets by
// echoing a placeholder it saw somewhere.
using Placeholders = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// State of one masking run over a request or a sample.
struct ScanState {
  std::vector<gateway::MaskNote> notes;  // at most 50
  std::unordered_set<std::string> fingerprints;
  std::set<std::string> blocked;  // labels of blocking rules that found something
  bool changed = false;
  Placeholders placeholders;  // only filled when the run remembers placeholders in the vault
  // The vault keeps this run's entries however full it gets, until a Lease made of the run lets
  // them go: a request's reply restores them after many other requests (or its own thousands of
  // findings) went through the vault.
  bool hold = false;
};

class Lease;

struct Findings {
  std::vector<gateway::MaskNote> notes;
  std::vector<std::string> blocked;  // sorted, without repeats
  bool changed = false;
  // Present exactly when something was replaced: what the reply needs to restore this request's
  // placeholders. Keeps the masker alive across a policy change.
  std::shared_ptr<const Lease> lease;
};

class Masker : public std::enable_shared_from_this<Masker> {
  struct Passkey {};

 public:
  static constexpr std::size_t kMaxNotes = 50;
  static constexpr std::size_t kVaultCap = 5000;
  static constexpr std::size_t kEvictBatch = 500;
  static constexpr std::size_t kMaxWords = 500;

  using Salt = std::array<unsigned char, 16>;

  // Never fails: an unusable word list or custom pattern is left out (the policy cleaner refuses
  // those before they are saved).
  static std::shared_ptr<Masker> create(const model::MaskCfg& cfg);
  // With a salt of the caller's instead of a random one, so that the placeholders are known ahead
  // (tests that need two secrets to meet at one).
  static std::shared_ptr<Masker> create(const model::MaskCfg& cfg, const Salt& salt);

  Masker(Passkey, const model::MaskCfg& cfg, const Salt* salt);
  ~Masker();
  Masker(const Masker&) = delete;
  Masker& operator=(const Masker&) = delete;

  const std::vector<Rule>& rules() const { return rules_; }
  bool has_rules() const { return !rules_.empty(); }
  bool has_combined_matcher() const { return set_ != nullptr; }

  // Masks one text: returns the masked text, or nothing when it stays as it was. Notes, block
  // labels and `changed` go to `state`; with `remember`, replaced secrets go to the vault and their
  // placeholders to `state.placeholders`.
  std::optional<std::string> scan(std::string_view text, ScanState& state, bool remember) const;

  // Masks every string of a request body in place (skipping ids, roles, model names, inline data).
  Findings mask_request(boost::json::value& body) const;
  void mask_value(boost::json::value& v, std::optional<std::string_view> key,
                  ScanState& state) const;

  // The privacy page's try-out: masks a sample without touching the vault.
  Preview preview(std::string_view sample) const;

  // Replaces every placeholder of `own` that the vault still holds by its secret; with `escape`
  // the secret is written as JSON string content (for raw JSON text). Nothing when no placeholder
  // was restored.
  std::optional<std::string> restore_text(std::string_view text, bool escape,
                                          const Placeholders& own) const;

  // "{{" kind "_" 8 base32 characters "}}"; stable within this masker, different in another. The
  // vault may hold it for another secret already (8 characters are 40 bits): the secret then
  // stands under the first of its alternatives that is free or its own (see remember).
  std::string placeholder(std::string_view kind, std::string_view secret) const;

  std::size_t vault_size() const;

 private:
  friend class Lease;

  struct Entry {
    std::string secret;
    std::uint64_t stamp = 0;
    std::uint32_t holds = 0;  // runs whose reply may still restore it: never evicted meanwhile
  };

  // A keyed 128-bit digest of a text: the memo below keeps these, never the texts.
  struct Digest {
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
    bool operator==(const Digest&) const = default;
  };
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept {
      return static_cast<std::size_t>(d.lo);
    }
  };
  struct alignas(64) CleanShard {
    std::mutex mu;
    std::unordered_set<Digest, DigestHash> seen;
  };
  // What a scan of a text keeps of its findings, in order: where each is, and its placeholder
  // when its rule masks (empty otherwise).
  struct Spot {
    Hit hit;
    std::string placeholder;
  };
  using Spots = std::vector<Spot>;
  struct alignas(64) FoundShard {
    std::mutex mu;
    std::unordered_map<Digest, std::shared_ptr<const Spots>, DigestHash> seen;
  };
  // Texts shorter than this are scanned about as fast as they are digested.
  static constexpr std::size_t kCleanMinBytes = 32;
  static constexpr std::size_t kCleanShards = 16;
  // A full shard starts over: at most this many digests each.
  static constexpr std::size_t kCleanPerShard = 256;
  // A text with more findings than this (a pasted file full of them) is scanned again.
  static constexpr std::size_t kFoundMaxSpots = 32;

  // The digests a thread met in the memo lately, for one masker: the same long text (a system
  // prompt, a conversation's first turns) comes with nearly every request on every I/O thread,
  // and each look at the shared memo takes a shard's lock that moves between their cores.
  struct LocalClean;
  static LocalClean& local_clean();

  Digest digest(std::string_view text) const;
  bool known_clean(const Digest& d) const;
  void note_clean(const Digest& d) const;
  std::shared_ptr<const Spots> known_found(const Digest& d) const;
  void note_found(const Digest& d, const Spots& spots) const;
  // The n-th alternative placeholder of a secret (n from 1), of the same form as the first.
  std::string alternative(std::string_view kind, std::string_view secret, std::uint64_t n) const;
  // Puts the secret in the vault under `first`, its first placeholder, or, when the vault holds
  // that for another secret, under the first alternative that is free or its own: a placeholder
  // never stands for two secrets at once. The alternative taken, none when `first` served. The
  // run (`state.hold`) holds each placeholder it took once, and keeps it in `state.placeholders`.
  std::optional<std::string> remember(std::string_view kind, const std::string& first,
                                      std::string_view secret, ScanState& state) const;
  // A new vault entry, making room first when the vault is full. Under vault_mu_.
  void insert(const std::string& placeholder, std::string_view secret, bool hold) const;
  // Ends the holds a run took on its placeholders.
  void release(const Placeholders& held) const;
  std::vector<std::size_t> candidate_rules(std::string_view text) const;
  void find_hits(std::size_t rule_index, std::string_view text, std::vector<Hit>& hits) const;

  std::vector<Rule> rules_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> allow_;
  struct Set;
  std::unique_ptr<Set> set_;
  std::array<unsigned char, 16> salt_{};

  // Texts a whole scan found nothing in. A conversation sends every earlier message again with
  // each new one, and under the same rules a text found clean once is clean again: its next scan
  // is a digest and a look-up. Sharded, so the gateway's threads rarely share a lock.
  std::array<unsigned char, 16> clean_key_{};
  mutable std::array<CleanShard, kCleanShards> clean_;
  // Texts a scan found something in, by the same digests: where the findings are and the
  // placeholders that replace them, never the texts nor what was found. An earlier message holding
  // an address comes again with every later turn of its conversation; its next scan is a look-up,
  // and only the notes and vault entries (each request's own) are made again from the text.
  mutable std::array<FoundShard, kCleanShards> found_;
  // Tells this masker's entries in a thread's LocalClean from another's; never reused.
  std::uint64_t serial_ = 0;

  mutable std::mutex vault_mu_;
  mutable std::unordered_map<std::string, Entry, TextHash, std::equal_to<>> vault_;
  mutable std::uint64_t uses_ = 0;
  // Entries with holds: the vault's bound counts only the others.
  mutable std::size_t held_ = 0;
};

// One request's hold on the masker that masked it, limited to the placeholders that request's own
// masking run produced or reused. Made only by Masker::mask_request; while it lives, the vault keeps
// those placeholders' secrets.
class Lease {
 public:
  class Passkey {
    Passkey() = default;
    friend class Masker;
  };

  Lease(Passkey, std::shared_ptr<const Masker> masker, Placeholders own)
      : masker_(std::move(masker)), own_(std::move(own)) {}
  ~Lease() { masker_->release(own_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  std::optional<std::string> restore_text(std::string_view text, bool escape) const {
    return masker_->restore_text(text, escape, own_);
  }
  const Masker& masker() const { return *masker_; }
  const Placeholders& placeholders() const { return own_; }

 private:
  std::shared_ptr<const Masker> masker_;
  Placeholders own_;
};

// Compiles a user's pattern (custom rules, the word rule) with a compiled-size limit of 1 MiB. The
// failure carries the engine's one-line description of what is wrong.
common::Result<std::unique_ptr<RE2>> compile_user_pattern(std::string_view pattern);

// Checks a user's pattern before it is saved: not blank, compiles, cannot match the empty text.
common::Status validate_pattern(std::string_view pattern);

// The custom word list as one case-insensitive alternation, longest words first; empty when no word
// remains after trimming.
std::string word_pattern(const std::vector<std::string>& words);

// Kind and label of a custom rule from its name.
std::string custom_kind(std::string_view name);
std::string custom_label(std::string_view name);

// True when the whole text has the form of a placeholder.
bool is_placeholder(std::string_view s);

// Notes one finding (at most 50 notes, one per distinct secret), marked as its rule's mode treats it.
void record_note(ScanState& state, const Rule& rule, std::string_view secret);

}  // namespace mask
