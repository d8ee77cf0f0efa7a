#pragma once

// A text argument of the kit: a string literal, an owned std::string (UTF-8, as the engine gives
// it), a view, or a QString; all read the same.

#include <QString>

#include <string>
#include <string_view>

namespace zirozuru_ui::kit {

struct Text {
  QString q;
  Text(const char* s) : q(QString::fromUtf8(s)) {}
  Text(std::string_view s) : q(QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()))) {}
  Text(const std::string& s) : q(QString::fromStdString(s)) {}
  Text(QString s) : q(std::move(s)) {}
  Text(const QStringView s) : q(s.toString()) {}
};

}  // namespace zirozuru_ui::kit
