#pragma once

#include <QString>

namespace platform {

// "Linux " + the kernel release (uname), e.g. "Linux 6.1.0-18-amd64".
QString OSDescription();

}  // namespace platform
