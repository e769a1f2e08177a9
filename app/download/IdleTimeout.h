#pragma once

#include <QString>

namespace app {

// The settings value "IdleTimeout": seconds a transfer may receive nothing before
// it ends as a failure; 0 switches the limit off.
inline constexpr const char* kIdleTimeoutSetting = "IdleTimeout";
inline constexpr int kDefaultIdleTimeoutSeconds = 60;
inline constexpr int kMaxIdleTimeoutSeconds = 24 * 60 * 60;

// The stored text as seconds: a whole number from 0 to kMaxIdleTimeoutSeconds
// (blanks around it allowed); anything else gives the default.
int ParseIdleTimeoutSeconds(const QString& text);

}  // namespace app
