#pragma once

// The name under which this computer appears in the cloud account's device list: the platform
// word and the computer's name as the system reports it, cleaned. Looking the name up starts a
// command, so the result is kept for 600 s.
//
// Thread safety: name() may be called from any thread; callers wait for one another while the
// command runs, so at most one runs at a time.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device {

struct Source {
  // Prints the computer's name (argv, run without a shell); empty: only the host name is asked.
  std::vector<std::string> command;
  // The system's host name; unset: gethostname.
  std::function<std::string()> host_name;
  // Unset: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};

class Namer {
 public:
  explicit Namer(Source source) : source_(std::move(source)) {}

  // "Mac · {name}", or "Mac" when nothing usable was found.
  std::string name();

 private:
  struct Cached {
    std::string name;
    std::chrono::steady_clock::time_point at;
  };

  std::string look_up() const;

  const Source source_;
  std::mutex mu_;
  std::optional<Cached> cached_;
};

// Words joined by single spaces, control characters dropped, at most 40 characters, trimmed.
std::string clean_name(std::string_view raw);

// The standard output of a command whose exit status was 0; none otherwise. Standard input and
// error are on the null device.
std::optional<std::string> command_output(const std::vector<std::string>& argv);

}  // namespace device
