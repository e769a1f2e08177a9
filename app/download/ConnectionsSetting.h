#pragma once

#include <QString>

#include <optional>

namespace app {

// The settings value "Connections": how many connections one item may be
// fetched over at once; 1 is a single request.
inline constexpr const char* kConnectionsSetting = "Connections";
inline constexpr int kDefaultConnections = 1;
inline constexpr int kMaxConnections = 16;

// The text as a count: a whole number from 1 to kMaxConnections, blanks around it
// allowed; nothing for anything else.
std::optional<int> ConnectionsFromText(const QString& text);
// The stored text as a count; anything unreadable gives the default.
int ParseConnections(const QString& text);

}  // namespace app
