#pragma once

// The advanced card of the "我的" page: attempts, time-outs, the upstream proxy and the fallback
// model, checked and saved together.
//
// Thread safety: UI thread only.

#include "form/form.hpp"
#include "pages/me/card.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zirozuru::pages::me {

class AdvancedCard : public Card {
 public:
  AdvancedCard(QWidget* page, QWidget* window, std::function<void()> render);

  // Writes the stored values into the fields.
  void fill(std::uint32_t attempts, std::uint64_t first_byte, std::uint64_t idle,
            const std::string& proxy, const std::string& fallback);

  // The settings edit; returns its refusal.
  static std::optional<std::string> set_advanced(std::string proxy, std::string fallback,
                                                 std::uint64_t first_byte, std::uint64_t idle,
                                                 std::uint64_t attempts);
  void save_advanced();

 private:
  zirozuru_ui::form::Field attempts_, first_byte_, idle_, proxy_, fallback_;
};

}  // namespace zirozuru::pages::me
