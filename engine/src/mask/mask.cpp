/*
 * Finds secrets, personal data and user-defined terms in text, swaps them for "{{KIND_xxxxxxxx}}"
 * placeholders and later turns those back into the originals. The constructor turns the
 * configuration into an ordered rule list plus one combined matcher; mask_request walks a JSON
 * body and hands its strings to scan, which picks candidate rules, collects hits, settles overlaps
 * and rewrites the text. remember files each masked secret in a mutex-guarded vault under its
 * placeholder, and restore_text reads it from there. A request's placeholders are held in the
 * vault until release, so eviction cannot take them before the answer is restored. Digest-keyed
 * caches let repeated texts skip the matching, but not the vault step.
 */
#include "mask/mask.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "mask/utf8.hpp"
#include "util/regex_text.hpp"
#include "util/text.hpp"

#include <re2/set.h>
#include <sodium.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

namespace mask {

namespace {

using detail::char_count;

// Generous enough that the lazy DFA rarely has to reset on large request texts.
constexpr std::int64_t kScanMaxMem = 8 << 20;
// Memory budget for compiling a user's pattern, an eighth of the scanning budget. A pattern whose
// program does not fit in 1 MiB fails to compile and is refused before scan_regex builds it with
// the larger limit.
constexpr std::int64_t kUserCompileLimit = 1 << 20;

// RE2 logs compile errors by itself unless told not to; callers here check ok() and handle the
// failure instead.
RE2::Options base_options() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// sodium_init returns 0 the first time, 1 when already initialised and -1 on failure, hence the
// test for >= 0. The static makes it run once, even when threads race here.
bool ensure_sodium() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Priority among findings that start at the same byte, lower first. It differs from the enum's
// numeric order, where personal is 1 and custom is 2, so the enum value cannot stand in for it.
int class_rank(Category c) {
  switch (c) {
    case Category::secrets:
      return 0;
    case Category::custom:
      return 1;
    case Category::personal:
      return 2;
  }
  return 2;
}

// start and end are byte offsets, end exclusive. For the finding "123" in "a123b", digit passes
// because both neighbours are letters, while alphanumeric refuses it.
bool boundary_ok(Boundary b, std::string_view text, std::size_t start, std::size_t end) {
  if (b == Boundary::none) return true;
  auto bad = [b](char c) {
    return b == Boundary::digit ? detail::is_digit(c) : detail::is_alnum(c);
  };
  if (start > 0 && bad(text[start - 1])) return false;
  if (end < text.size() && bad(text[end])) return false;
  return true;
}

// Walks whole code points rather than bytes, so that Unicode spaces of several bytes count too.
// Progress depends on decode_at leaving len at 1 or more.
bool has_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t c = detail::decode_at(s, i, len);
    if (util::is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

// True for keys whose string values mask_value leaves untouched: identifiers, type tags and opaque
// signatures, which would no longer mean the same with a placeholder inside. The comparison is
// case-sensitive.
bool skipped_key(std::string_view key) {
  // Asked for every string of every request: a key is compared only with the listed ones of its
  // length, each comparison of a known length made in place.
  const auto is = [&key](std::string_view name) {
    // Reads name.size() bytes of key without a length check, so a name may only be listed under
    // the case of its own length. A longer one would read past the key, a shorter one would match
    // a mere prefix.
    return std::memcmp(key.data(), name.data(), name.size()) == 0;
  };
  switch (key.size()) {
    case 2:
      return is("id");
    case 4:
      return is("role") || is("type") || is("name");
    case 5:
      return is("model");
    case 6:
      return is("object");
    case 7:
      return is("call_id");
    case 9:
      return is("signature");
    case 11:
      return is("tool_use_id");
    case 12:
      return is("tool_call_id");
    case 16:
      return is("thoughtSignature");
    case 17:
      return is("thought_signature") || is("encrypted_content");
    default:
      return false;
  }
}

// Starts at 1 because a fresh LocalClean carries serial 0, which must not equal any masker's
// serial.
std::atomic<std::uint64_t> next_serial{1};

// Reads exactly 8 bytes, the size of a SipHash-2-4 digest, and gives 16 lower-case hex digits.
std::string hex8(const unsigned char* d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (int i = 0; i < 8; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// Compiles with the scanning budget, which RE2 shares between the program and its lazy DFA caches.
// Returns null when the pattern does not compile.
std::shared_ptr<const RE2> scan_regex(std::string_view pattern) {
  RE2::Options o = base_options();
  o.set_max_mem(kScanMaxMem);
  auto re = std::make_shared<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) return nullptr;
  return re;
}

// Must accept the same characters as kAlphabet in placeholder_of, or placeholders made here would
// not be recognised on the way back.
bool is_base32(char c) { return detail::is_lower(c) || (c >= '2' && c <= '7'); }
bool is_kind_char(char c) { return detail::is_upper(c) || detail::is_digit(c) || c == '_'; }

// Length of the placeholder that starts with "{{" at s[i], or 0 when there is none there.
std::size_t placeholder_at(std::string_view s, std::size_t i) {
  // 14 is the shortest form: two braces, one kind character, the underscore, eight base32
  // characters and two braces. The size test also covers the read of s[i + 1]; i must not exceed
  // s.size().
  if (s.size() - i < 14 || s[i] != '{' || s[i + 1] != '{') return 0;
  const std::size_t p = i + 2;
  // Kind characters, the underscore and the base32 characters are all word characters and "}" is
  // not, so the first non-word character must be the closing brace.
  std::size_t e = p;
  while (e < s.size() && (detail::is_alnum(s[e]) || s[e] == '_')) ++e;
  if (e + 1 >= s.size() || s[e] != '}' || s[e + 1] != '}') return 0;
  // The suffix has a fixed length, so the separator is located from the end; a kind may itself
  // hold underscores. In "{{EMAIL_abcdefgh}}", p is 2 and e is 16, so s[7] must be the underscore,
  // and the length returned is 18.
  if (e - p < 10 || s[e - 9] != '_' || !detail::is_upper(s[p])) return 0;
  for (std::size_t k = e - 8; k < e; ++k)
    if (!is_base32(s[k])) return 0;
  for (std::size_t k = p + 1; k < e - 9; ++k)
    if (!is_kind_char(s[k])) return 0;
  return e + 2 - i;
}

// Escapes s for a place that is already inside a JSON string: append_string writes a quoted
// string, and its first and last characters, the quotes, are dropped.
void append_json_content(std::string& out, std::string_view s) {
  std::string quoted;
  common::json::append_string(quoted, s);
  out.append(quoted, 1, quoted.size() - 2);
}

}  // namespace

// Unanchored, so that a pattern counts wherever in the text it matches. It tells which rules
// match, not where; find_hits gets the positions.
struct Masker::Set {
  RE2::Set set{base_options(), RE2::UNANCHORED};
};

// ---- pattern helpers

common::Result<std::unique_ptr<RE2>> compile_user_pattern(std::string_view pattern) {
  RE2::Options o = base_options();
  o.set_max_mem(kUserCompileLimit);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), o);
  if (!re->ok()) {
    common::logger_for("zirozuru_engine::mask")->debug("自定义正则编译不过:{}", re->error());
    return common::err(util::regex_refusal(*re));
  }
  return re;
}

common::Status validate_pattern(std::string_view pattern) {
  if (util::trim(pattern).empty()) return common::err("正则不能是空的");
  auto re = compile_user_pattern(pattern);
  if (!re.ok()) return re.error();
  // A pattern such as "a*" matches the empty text and could therefore match between any two
  // characters. The constructor makes the same test again and passes over such rules.
  if (RE2::PartialMatch(re2::StringPiece(), **re))
    return common::err("这条正则连空文字都能匹配,会把所有内容都换掉");
  return {};
}

// Builds one case-insensitive alternation from the trimmed, non-blank words, at most kMaxWords of
// them; blank ones do not use up the limit. The words "a.b" and "foobar" give (?i)(?:foobar|a\.b).
// An empty result means there is no word to look for.
std::string word_pattern(const std::vector<std::string>& words) {
  std::vector<std::string_view> kept;
  for (const auto& w : words) {
    if (kept.size() >= Masker::kMaxWords) break;
    auto t = util::trim(w);
    if (!t.empty()) kept.push_back(t);
  }
  if (kept.empty()) return {};
  // RE2 prefers the earlier alternative, so with "ab" before "abc" the text "abc" would match only
  // as "ab" and leave the "c" behind. Longest first avoids that; words of equal length keep their
  // order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += '|';
    for (char c : kept[i]) {
      // Escapes regex punctuation so that each word matches literally. Bytes of multi-byte
      // characters are not in the list and pass through unchanged.
      if (std::string_view(R"(\.+*?()|[]{}^$#&-~)").find(c) != std::string_view::npos)
        joined += '\\';
      joined += c;
    }
  }
  return "(?i)(?:" + joined + ")";
}

// Turns a rule name into a kind that placeholder_at accepts: an upper-case letter first, then
// upper-case letters, digits or underscores. "my key" gives MY_KEY, "9lives" gives X9LIVES, and a
// name of two Chinese characters gives X__. Different names can end up with the same kind.
std::string custom_kind(std::string_view name) {
  const auto trimmed = util::trim(name);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  // The root locale keeps the result independent of the machine's language; under Turkish rules
  // "i" would become a non-ASCII letter and then an underscore.
  u.toUpper(icu::Locale::getRoot());
  std::string kind;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    i += U16_LENGTH(c);
    kind += (c < 0x80 && detail::is_alnum(static_cast<char>(c))) ? static_cast<char>(c) : '_';
  }
  if (kind.empty() || !detail::is_upper(kind.front())) kind.insert(kind.begin(), 'X');
  if (kind.size() > 24) kind.resize(24);
  // Reached by an empty name, which has become "X" by now, and by a single letter.
  if (kind.size() < 2) return "CUSTOM";
  return kind;
}

// The name as the user wrote it, cut to 24 whole characters, for notes and the blocked list; the
// placeholder carries custom_kind's form instead.
std::string custom_label(std::string_view name) {
  return std::string(detail::first_chars(util::trim(name), 24));
}

// True only when the placeholder spans the whole of s, with nothing before or after it.
bool is_placeholder(std::string_view s) { return !s.empty() && placeholder_at(s, 0) == s.size(); }

// Adds one note per distinct secret in a run. The fingerprint covers the secret alone, so a second
// rule finding the same text adds nothing, and the first one's label and mode stand.
void record_note(ScanState& state, const Rule& rule, std::string_view secret) {
  if (state.notes.size() >= Masker::kMaxNotes) return;
  // Only tells one request's findings apart: a keyed 64-bit SipHash does that at a small part of
  // a SHA-256's cost, and what it leaves in memory cannot be looked up in any table made ahead.
  static const auto key = [] {
    // Drawn once per process and shared by all maskers. libsodium has to be initialised before its
    // random generator is used, hence the order.
    std::array<unsigned char, crypto_shorthash_siphash24_KEYBYTES> k{};
    ensure_sodium();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  unsigned char digest[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(digest, reinterpret_cast<const unsigned char*>(secret.data()),
                             secret.size(), key.data());
  if (!state.fingerprints.insert(hex8(digest)).second) return;
  const std::size_t chars = char_count(secret);
  gateway::MaskNote note;
  note.kind = rule.label;
  note.len = static_cast<std::uint32_t>(
      std::min<std::size_t>(chars, std::numeric_limits<std::uint32_t>::max()));
  // The first four characters are shown only for the secrets category and only from 12 characters
  // up, so at least eight stay hidden. A private key's start is left out altogether.
  if (rule.category == Category::secrets && rule.kind != "PRIVATE_KEY" && chars >= 12)
    note.head = std::string(detail::first_chars(secret, 4));
  // A blocking rule sets warn as well as block; masking sets neither.
  note.warn = rule.mode == model::MaskMode::warn || rule.mode == model::MaskMode::block;
  note.block = rule.mode == model::MaskMode::block;
  state.notes.push_back(std::move(note));
}

// ---- Masker

std::shared_ptr<Masker> Masker::create(const model::MaskCfg& cfg) {
  return std::make_shared<Masker>(Passkey{}, cfg, nullptr);
}

// With a given salt, maskers produce equal first placeholders for equal kinds and secrets; without
// one, each masker draws its own.
std::shared_ptr<Masker> Masker::create(const model::MaskCfg& cfg, const Salt& salt) {
  return std::make_shared<Masker>(Passkey{}, cfg, &salt);
}

// Defined here because destroying set_ needs the complete type of Set.
Masker::~Masker() = default;

// Rules go in as detectors, then the word list, then the custom rules. Their positions matter:
// they are the ids the combined matcher reports, the index stored in each hit and the last
// tie-break between hits. Custom patterns that fail a check are passed over without an error.
Masker::Masker(Passkey, const model::MaskCfg& cfg, const Salt* salt) {
  const auto dets = detectors();
  for (std::size_t i = 0; i < dets.size(); ++i) {
    const auto& d = dets[i];
    const auto mode = d.category == Category::secrets ? cfg.secrets : cfg.personal;
    if (mode == model::MaskMode::off) continue;
    Rule r;
    r.kind = std::string(d.kind);
    r.label = r.kind;
    r.pattern = d.re;
    r.group = d.group;
    r.validator = d.validator;
    r.category = d.category;
    r.boundary = d.boundary;
    r.mode = mode;
    r.pivot = d.pivot;
    r.lead = d.lead;
    rules_.push_back(std::move(r));
  }

  if (cfg.custom != model::MaskMode::off) {
    const auto words = word_pattern(cfg.words);
    if (!words.empty() && compile_user_pattern(words).ok()) {
      if (auto re = scan_regex(words)) {
        Rule r;
        r.kind = "WORD";
        r.label = "WORD";
        r.pattern = std::move(re);
        r.category = Category::custom;
        r.mode = cfg.custom;
        rules_.push_back(std::move(r));
      }
    }
    // Entries past kMaxMaskRules are ignored, and so are invalid ones, which still count towards
    // the limit.
    const std::size_t n = std::min(cfg.rules.size(), model::kMaxMaskRules);
    for (std::size_t i = 0; i < n; ++i) {
      const auto& rule = cfg.rules[i];
      const auto pattern = util::trim(rule.pattern);
      auto checked = compile_user_pattern(pattern);
      if (!checked.ok() || RE2::PartialMatch(re2::StringPiece(), **checked)) continue;
      auto re = scan_regex(pattern);
      if (!re) continue;
      Rule r;
      r.kind = custom_kind(rule.name);
      r.label = custom_label(rule.name);
      // When a user's pattern has capture groups, only the first one's text is the finding; the
      // rest of the match serves as context and stays in the output.
      r.group = re->NumberOfCapturingGroups() > 0 ? 1 : 0;
      r.pattern = std::move(re);
      r.category = Category::custom;
      r.mode = cfg.custom;
      rules_.push_back(std::move(r));
    }
  }

  for (const auto& a : cfg.allow) {
    // Trimmed here, and find_hits trims the finding before the lookup, so outer white space makes
    // no difference on either side.
    auto t = util::trim(a);
    if (!t.empty()) allow_.emplace(t);
  }

  if (!rules_.empty()) {
    auto s = std::make_unique<Set>();
    bool ok = true;
    for (const auto& r : rules_) {
      // Add numbers the patterns from 0 in order of insertion, so an id equals an index into
      // rules_. Skipping a failed one would shift all later ids, so a single failure drops the
      // whole set and candidate_rules falls back to trying every rule.
      if (s->set.Add(r.pattern->pattern(), nullptr) < 0) {
        ok = false;
        break;
      }
    }
    if (ok && s->set.Compile()) set_ = std::move(s);
  }

  ensure_sodium();
  if (salt)
    salt_ = *salt;
  else
    randombytes_buf(salt_.data(), salt_.size());
  // Digests are keyed per masker, so a cached verdict holds only for the rules it was reached
  // with.
  randombytes_buf(clean_key_.data(), clean_key_.size());
  // Relaxed order is enough, since only the distinctness of the numbers matters.
  serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
}

// A small table per thread, one slot per digest's low bits; a masker other than the one it was
// filled for empties it.
struct Masker::LocalClean {
  // At most 64, because filled keeps one bit per slot in a 64-bit word.
  static constexpr std::size_t kSlots = 64;
  std::uint64_t serial = 0;
  std::uint64_t filled = 0;  // a bit per slot
  std::array<Digest, kSlots> slots{};

  static std::size_t slot_of(const Digest& d) { return static_cast<std::size_t>(d.lo % kSlots); }
  bool has(std::uint64_t owner, const Digest& d) const {
    const std::size_t i = slot_of(d);
    return serial == owner && (filled >> i & 1) != 0 && slots[i] == d;
  }
  // Two digests with equal low bits share a slot and the later one replaces the earlier. That
  // costs a look in the shared table, not a wrong answer, because has compares the full digest.
  void put(std::uint64_t owner, const Digest& d) {
    if (serial != owner) {
      serial = owner;
      // Clearing the bits is enough to empty the table; the old digests remain in the slots but
      // are no longer looked at.
      filled = 0;
    }
    const std::size_t i = slot_of(d);
    slots[i] = d;
    filled |= std::uint64_t{1} << i;
  }
};

Masker::LocalClean& Masker::local_clean() {
  thread_local LocalClean table;
  return table;
}

// A 128-bit keyed hash stands for the whole text in the caches, so they need not keep the text.
// The halves are copied in native byte order, which is fine for values compared only within the
// process.
Masker::Digest Masker::digest(std::string_view text) const {
  static_assert(crypto_shorthash_siphashx24_BYTES == sizeof(Digest));
  unsigned char out[crypto_shorthash_siphashx24_BYTES];
  crypto_shorthash_siphashx24(out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                              clean_key_.data());
  Digest d;
  std::memcpy(&d.lo, out, sizeof d.lo);
  std::memcpy(&d.hi, out + sizeof d.lo, sizeof d.hi);
  return d;
}

// Asks the thread's own table first, which needs no lock, then the shared shard. A shared hit is
// copied into the local table so that the next lookup on this thread avoids the mutex.
bool Masker::known_clean(const Digest& d) const {
  LocalClean& local = local_clean();
  if (local.has(serial_, d)) return true;
  CleanShard& shard = clean_[d.hi % kCleanShards];
  {
    std::lock_guard lock(shard.mu);
    if (!shard.seen.contains(d)) return false;
  }
  local.put(serial_, d);
  return true;
}

void Masker::note_clean(const Digest& d) const {
  CleanShard& shard = clean_[d.hi % kCleanShards];
  {
    std::lock_guard lock(shard.mu);
    // A full shard is emptied rather than trimmed. Forgetting an entry only means that its text is
    // scanned again.
    if (shard.seen.size() >= kCleanPerShard) shard.seen.clear();
    shard.seen.insert(d);
  }
  local_clean().put(serial_, d);
}

// Returns shared ownership, so the caller can go on reading the spots after the lock is gone, even
// if another thread clears the shard meanwhile.
std::shared_ptr<const Masker::Spots> Masker::known_found(const Digest& d) const {
  FoundShard& shard = found_[d.hi % kCleanShards];
  std::lock_guard lock(shard.mu);
  auto it = shard.seen.find(d);
  return it == shard.seen.end() ? nullptr : it->second;
}

void Masker::note_found(const Digest& d, const Spots& spots) const {
  // The copy is made before locking to keep the critical section short.
  auto kept = std::make_shared<const Spots>(spots);
  FoundShard& shard = found_[d.hi % kCleanShards];
  std::lock_guard lock(shard.mu);
  if (shard.seen.size() >= kCleanPerShard) shard.seen.clear();
  shard.seen.insert_or_assign(d, std::move(kept));
}

namespace {

// "{{" kind "_" and the first 40 bits of `digest` in base32, "}}".
std::string placeholder_of(std::string_view kind, const unsigned char* digest) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::uint64_t bits = 0;
  // Five bytes fill 40 bits, which split evenly into eight groups of five, highest first. Five
  // bytes of 0xff give "77777777", as index 31 is the alphabet's last character.
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[i];
  std::string out;
  out.reserve(kind.size() + 13);
  out += "{{";
  out += kind;
  out += '_';
  for (int i = 7; i >= 0; --i) out += kAlphabet[(bits >> (i * 5)) & 31];
  out += "}}";
  return out;
}

}  // namespace

// Derived from salt, kind and secret alone, so the same secret gets the same placeholder in every
// text this masker handles. The vault may still move a colliding secret to an alternative.
std::string Masker::placeholder(std::string_view kind, std::string_view secret) const {
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, salt_.data(), salt_.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kind.data()), kind.size());
  const unsigned char zero = 0;
  // The zero byte separates kind from secret; without it, kind AB with secret "C" would hash like
  // kind A with secret "BC".
  crypto_hash_sha256_update(&st, &zero, 1);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                            secret.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return placeholder_of(kind, digest);
}

std::string Masker::alternative(std::string_view kind, std::string_view secret,
                                std::uint64_t n) const {
  // A 1 where the first placeholder's digest has its 0 (a kind holds no such byte), then the
  // number: no alternative's input is another's, nor a first placeholder's.
  unsigned char head[9] = {1};
  // Big-endian at a fixed eight bytes, so the secret starts at the same distance after the kind
  // for every n. For n = 1 the head is 1, seven zeros, 1.
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<unsigned char>(n >> (56 - 8 * i));
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  crypto_hash_sha256_update(&st, salt_.data(), salt_.size());
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(kind.data()), kind.size());
  crypto_hash_sha256_update(&st, head, sizeof head);
  crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(secret.data()),
                            secret.size());
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  return placeholder_of(kind, digest);
}

// Files the secret under first, or under the first alternative that is free or already its own.
// Returns the alternative when one was needed and nothing when first stands; the caller must write
// the returned one into the text, or restoring would yield another secret.
std::optional<std::string> Masker::remember(std::string_view kind, const std::string& first,
                                            std::string_view secret, ScanState& state) const {
  std::optional<std::string> other;
  const std::string* ph = &first;
  {
    std::lock_guard lock(vault_mu_);
    // uses_ serves as a logical clock: remember and restore_text advance it, and the stamps taken
    // from it decide which entries are evicted first.
    ++uses_;
    // Each secret's alternatives follow from it alone, so a secret that met another at its first
    // placeholder stands under the same one in every request as long as the vault keeps them.
    // Forty bits make a second meeting as rare as the first: the walk is one step, seldom two.
    for (std::uint64_t n = 1;; ++n) {
      auto it = vault_.find(std::string_view(*ph));
      if (it == vault_.end()) break;
      if (it->second.secret == secret) {
        it->second.stamp = uses_;
        // A run holds each of its placeholders once, however often it meets the secret.
        if (state.hold && !state.placeholders.contains(*ph) && it->second.holds++ == 0) ++held_;
        // Null marks the secret as already stored, so the insert below is skipped.
        ph = nullptr;
        break;
      }
      other = alternative(kind, secret, n);
      ph = &*other;
    }
    if (ph) insert(*ph, secret, state.hold);
  }
  // Has to come after the hold test above, which reads this set to see whether the run already has
  // its hold.
  state.placeholders.insert(other ? *other : first);
  return other;
}

// The caller holds vault_mu_ and has made sure that ph is not in the vault yet. held_ counts
// entries with at least one hold, so the difference tested here is the number of evictable ones.
void Masker::insert(const std::string& ph, std::string_view secret, bool hold) const {
  if (vault_.size() - held_ >= kVaultCap) {
    // Evict a batch at once so that a full vault is not searched on every insert. Held entries
    // stay; once their holds end they count again, and the batch takes whatever is over the bound.
    using It = decltype(vault_)::iterator;
    std::vector<std::pair<std::uint64_t, It>> by_stamp;
    by_stamp.reserve(vault_.size() - held_);
    for (auto it = vault_.begin(); it != vault_.end(); ++it)
      if (it->second.holds == 0) by_stamp.emplace_back(it->second.stamp, it);
    // With exactly kVaultCap evictable entries the batch is kEvictBatch; with 10 more it is
    // kEvictBatch + 10. The subtraction cannot wrap, as the branch is entered only with at least
    // kVaultCap of them.
    const auto batch = std::min(by_stamp.size() - kVaultCap + kEvictBatch, by_stamp.size());
    // Brings the entries with the lowest stamps to the front without a full sort; their order
    // among themselves does not matter.
    std::nth_element(by_stamp.begin(), by_stamp.begin() + static_cast<std::ptrdiff_t>(batch),
                     by_stamp.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < batch; ++i) vault_.erase(by_stamp[i].second);
  }
  vault_.emplace(ph, Entry{std::string(secret), uses_, hold ? 1u : 0u});
  if (hold) ++held_;
}

// Gives back one hold per placeholder. The secret stays restorable afterwards, but once its last
// hold is gone the entry may be evicted. Each set must be released once only, since a second call
// would take away another request's hold.
void Masker::release(const Placeholders& held) const {
  if (held.empty()) return;
  std::lock_guard lock(vault_mu_);
  for (const auto& ph : held) {
    auto it = vault_.find(std::string_view(ph));
    if (it != vault_.end() && it->second.holds > 0 && --it->second.holds == 0) --held_;
  }
}

// Counts held entries too, so the result may exceed kVaultCap.
std::size_t Masker::vault_size() const {
  std::lock_guard lock(vault_mu_);
  return vault_.size();
}

// Returns indices of rules that can match somewhere in text: a filter that spares find_hits the
// others. Without a combined matcher it returns every rule.
std::vector<std::size_t> Masker::candidate_rules(std::string_view text) const {
  std::vector<std::size_t> out;
  if (set_) {
    std::vector<int> matched;
    RE2::Set::ErrorInfo info{};
    if (set_->set.Match(re2::StringPiece(text.data(), text.size()), &matched, &info)) {
      std::sort(matched.begin(), matched.end());
      out.assign(matched.begin(), matched.end());
      return out;
    }
    // Match returns false both for no match and for a failure; only the error kind tells them
    // apart. Treating a failure as no match would let secrets through.
    if (info.kind == RE2::Set::kNoError) return out;
    // The combined matcher ran out of memory on this text: try each rule on its own.
  }
  out.resize(rules_.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
  return out;
}

// Appends the rule's accepted findings as byte ranges into text. Hits of one rule do not overlap,
// but those of different rules may; scan settles that.
void Masker::find_hits(std::size_t rule_index, std::string_view text,
                       std::vector<Hit>& hits) const {
  const Rule& rule = rules_[rule_index];
  const RE2& re = *rule.pattern;
  const re2::StringPiece sp(text.data(), text.size());
  re2::StringPiece sub[2];
  // One slot for the whole match, and one more when the rule's finding is its first group.
  const int nsub = rule.group + 1;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const std::size_t from = search_start(rule.pivot, rule.lead, text, pos);
    if (from == std::string_view::npos) break;
    // The full text is passed along with a start offset instead of a cut-off tail, so that anchors
    // and word boundaries still see what comes before.
    if (!re.Match(sp, from, text.size(), RE2::UNANCHORED, sub, nsub)) break;
    const auto ms = static_cast<std::size_t>(sub[0].data() - text.data());
    const auto me = ms + sub[0].size();
    if (me > ms) {
      // The search resumes after the whole match, not after the group, and does so even if the
      // checks below refuse the finding. With a match at 0 to 12 and its group at 4 to 12, the
      // next search starts at 12.
      pos = me;
    } else {
      // An empty match: step over one character so the search moves on.
      if (ms >= text.size()) break;
      std::size_t len = 1;
      detail::decode_at(text, ms, len);
      pos = ms + len;
    }
    const re2::StringPiece f = sub[rule.group];
    // An optional group that took no part in the match has null data, so this test must come
    // before the pointer subtraction.
    if (f.data() == nullptr || f.empty()) continue;
    const auto fs = static_cast<std::size_t>(f.data() - text.data());
    const auto fe = fs + f.size();
    const std::string_view finding = text.substr(fs, f.size());
    if (!boundary_ok(rule.boundary, text, fs, fe)) continue;
    if (rule.validator && !rule.validator(finding)) continue;
    if (!allow_.empty() && allow_.find(util::trim(finding)) != allow_.end()) continue;
    // Text that already went through masking may hold placeholders; masking one again would file
    // the placeholder itself as a secret.
    if (is_placeholder(finding)) continue;
    hits.push_back(Hit{fs, fe, rule_index});
  }
}

// Returns the rewritten text, or nothing when the text stays as it is. Nothing does not mean no
// findings: warning and blocking rules leave the text alone and report through state.
std::optional<std::string> Masker::scan(std::string_view text, ScanState& state,
                                        bool remember_secrets) const {
  // Long texts are scanned too: a secret inside a large pasted file must not slip through.
  if (rules_.empty() || text.size() < 6) return std::nullopt;
  std::optional<Digest> seen;
  std::shared_ptr<const Spots> known;
  if (text.size() >= kCleanMinBytes) {
    seen = digest(text);
    if (known_clean(*seen)) return std::nullopt;
    known = known_found(*seen);
  }
  Spots scanned;
  if (!known) {
    std::vector<Hit> hits;
    for (auto r : candidate_rules(text)) find_hits(r, text, hits);
    if (hits.empty()) {
      if (seen) note_clean(*seen);
      return std::nullopt;
    }
    // Orders by start, then class, then greater length, then rule index. The last step makes the
    // outcome independent of the order in which hits were collected.
    std::sort(hits.begin(), hits.end(), [this](const Hit& a, const Hit& b) {
      if (a.start != b.start) return a.start < b.start;
      const int ca = class_rank(rules_[a.rule].category);
      const int cb = class_rank(rules_[b.rule].category);
      if (ca != cb) return ca < cb;
      const auto la = a.end - a.start;
      const auto lb = b.end - b.start;
      if (la != lb) return la > lb;
      return a.rule < b.rule;
    });
    // An earlier finding wins over one overlapping it.
    std::size_t kept_end = 0;
    for (const Hit& h : hits) {
      // Ends are exclusive: after a hit at 5 to 20, one at 10 to 30 is dropped, while one at 20 to
      // 25 is kept.
      if (h.start < kept_end) continue;
      kept_end = h.end;
      const Rule& rule = rules_[h.rule];
      std::string ph;
      // Warning and blocking rules leave the placeholder empty, as their findings are not
      // replaced.
      if (rule.mode == model::MaskMode::mask || rule.mode == model::MaskMode::off)
        ph = placeholder(rule.kind, text.substr(h.start, h.end - h.start));
      scanned.push_back(Spot{h, std::move(ph)});
    }
    // Texts with more findings than kFoundMaxSpots are not cached, which bounds the size of an
    // entry; they are scanned anew each time.
    if (seen && scanned.size() <= kFoundMaxSpots) note_found(*seen, scanned);
  }
  // Cached or fresh, the spots go through the same loop, because notes, holds and vault entries
  // belong to the current run. A secret evicted since the text was last seen is stored again here.
  const Spots& spots = known ? *known : scanned;

  std::string out;
  std::size_t pos = 0;
  bool replaced = false;
  for (const Spot& spot : spots) {
    const Hit& h = spot.hit;
    const Rule& rule = rules_[h.rule];
    const std::string_view secret = text.substr(h.start, h.end - h.start);
    switch (rule.mode) {
      case model::MaskMode::warn:
        record_note(state, rule, secret);
        break;
      case model::MaskMode::block:
        record_note(state, rule, secret);
        state.blocked.insert(rule.label);
        break;
      case model::MaskMode::mask:
      // The constructor leaves out rules whose mode is off, so this label only completes the
      // switch.
      case model::MaskMode::off: {
        record_note(state, rule, secret);
        if (!replaced) out.reserve(text.size());
        out.append(text.substr(pos, h.start - pos));
        std::optional<std::string> other;
        if (remember_secrets) other = remember(rule.kind, spot.placeholder, secret, state);
        out += other ? *other : spot.placeholder;
        pos = h.end;
        replaced = true;
        state.changed = true;
        break;
      }
    }
  }
  if (!replaced) return std::nullopt;
  out.append(text.substr(pos));
  return out;
}

// Rewrites strings in place, at any depth. Array elements get no key, so the strings in an array
// are scanned even when the array stands under a skipped key; object members are judged by their
// own key.
void Masker::mask_value(boost::json::value& v, std::optional<std::string_view> key,
                        ScanState& state) const {
  switch (v.kind()) {
    case boost::json::kind::array:
      for (auto& e : v.get_array()) mask_value(e, std::nullopt, state);
      break;
    case boost::json::kind::object:
      for (auto& m : v.get_object()) mask_value(m.value(), m.key(), state);
      break;
    case boost::json::kind::string: {
      auto& s = v.get_string();
      const std::string_view text(s.data(), s.size());
      if (key && skipped_key(*key)) return;
      // Data URLs carry embedded content and are passed over whole, whatever their key.
      if (text.size() >= 5 && std::memcmp(text.data(), "data:", 5) == 0) return;
      // An inline base64 payload: long and without any white space.
      if (key && *key == "data" && text.size() > 127 && !has_white_space(text)) return;
      if (auto masked = scan(text, state, true)) s = *masked;
      break;
    }
    default:
      break;
  }
}

// Changes body in place. The vault holds taken on the way pass to the lease, so the caller should
// keep it until the answer has been restored. A body in which nothing was replaced gets no lease.
Findings Masker::mask_request(boost::json::value& body) const {
  Findings f;
  if (rules_.empty()) return f;
  ScanState state;
  state.hold = true;
  mask_value(body, std::nullopt, state);
  f.notes = std::move(state.notes);
  f.blocked.assign(state.blocked.begin(), state.blocked.end());
  f.changed = state.changed;
  if (state.changed)
    f.lease = std::make_shared<const Lease>(Lease::Passkey{}, shared_from_this(),
                                            std::move(state.placeholders));
  return f;
}

// Runs the same scan without touching the vault, so its placeholders are the first ones, never
// alternatives, and a preview by itself makes nothing restorable.
Preview Masker::preview(std::string_view sample) const {
  ScanState state;
  Preview p;
  auto masked = scan(sample, state, false);
  p.text = masked ? std::move(*masked) : std::string(sample);
  p.notes = std::move(state.notes);
  p.blocked.assign(state.blocked.begin(), state.blocked.end());
  return p;
}

// Replaces only placeholders listed in own, so one request cannot bring out another's secrets.
// Unlisted or evicted ones stay in the text as they are. escape is for text that sits inside a
// JSON string. Returns nothing when no placeholder was restored.
std::optional<std::string> Masker::restore_text(std::string_view text, bool escape,
                                                const Placeholders& own) const {
  std::size_t i = text.find("{{");
  if (i == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t copied = 0;
  bool restored = false;
  std::string secret;
  while (i != std::string_view::npos) {
    const std::size_t len = placeholder_at(text, i);
    if (len == 0) {
      // Moves on by one byte, not two, since the braces may overlap: in "{{{EMAIL_abcdefgh}}" the
      // try at 0 fails and the one at 1 succeeds.
      i = text.find("{{", i + 1);
      continue;
    }
    const std::string_view ph = text.substr(i, len);
    bool found = false;
    if (own.find(ph) != own.end()) {
      std::lock_guard lock(vault_mu_);
      ++uses_;
      if (auto it = vault_.find(ph); it != vault_.end()) {
        it->second.stamp = uses_;
        // Copied while the lock is held, because the entry may be evicted as soon as it is
        // released.
        secret = it->second.secret;
        found = true;
      }
    }
    if (found) {
      if (!restored) out.reserve(text.size());
      out.append(text.substr(copied, i - copied));
      if (escape)
        append_json_content(out, secret);
      else
        out += secret;
      copied = i + len;
      restored = true;
    }
    // The search goes on in the input, not in the output, so a restored secret that itself looks
    // like a placeholder is not expanded again.
    i = text.find("{{", i + len);
  }
  if (!restored) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace mask
