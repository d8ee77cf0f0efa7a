#include "net/h1_lines.hpp"

#include <cstring>

namespace net::h1 {

bool trailer_fits(std::string_view trailer) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t stop = trailer.find_first_of("\r\n", at);
    const std::size_t line = (stop == std::string_view::npos ? trailer.size() : stop) - at;
    if (line == 0) return true;  // the blank line that ends it
    if (line > kMaxTrailerLineBytes) return false;
    const std::size_t lf = stop == std::string_view::npos ? stop : trailer.find('\n', stop);
    if (lf == std::string_view::npos) return true;
    at = lf + 1;
  }
}

bool HeldLines::fit(std::string_view held, bool moved) {
  if (moved || held.size() < seen_) {
    seen_ = 0;
    line_ = 0;
  }
  if (held.size() > total_) return false;
  const char* p = held.data() + seen_;
  const char* const end = held.data() + held.size();
  seen_ = held.size();
  while (p < end) {
    const auto* lf =
        static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    if (!lf) {
      line_ += static_cast<std::size_t>(end - p);
      break;
    }
    // The line ends here, its CR (if any) counted with it.
    if (line_ + static_cast<std::size_t>(lf - p) > kMaxLineBytes + 1) return false;
    line_ = 0;
    p = lf + 1;
  }
  return line_ <= kMaxLineBytes + 1;
}

}  // namespace net::h1
