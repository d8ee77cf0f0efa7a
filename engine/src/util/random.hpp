#pragma once

// Random texts over the alphabet "0123456789abcdefghijklmnopqrstuvwxyz", drawn from the calling
// thread's own generator (seeded from the operating system's entropy source on first use; no lock).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace util {

inline constexpr std::string_view random_alphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

// Appends n random characters of the alphabet.
void random_alnum_fill(std::string& out, std::size_t n);

// A new text of n random characters.
std::string random_alnum(std::size_t n);

// A record identifier: 12 random characters.
std::string new_id();

// A key: "qv-" followed by 40 random characters.
std::string new_local_key();

namespace detail {
// The character rule on top of any source of 32-bit draws: the low 8 bits of a draw pick the
// character; 252 and above are drawn again so that each character is equally likely (252 = 7 x 36).
void alnum_from(std::string& out, std::size_t n, const std::function<std::uint32_t()>& draw);
}  // namespace detail

}  // namespace util
