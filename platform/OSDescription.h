#pragma once

#include <QString>

#include <cstdint>

namespace platform {

// "Linux " + the kernel release (uname), e.g. "Linux 6.1.0-18-amd64".
QString OSDescription();

// A Windows version record, as the version query reports it.
struct WindowsVersionRecord {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;  // 1: the Windows 95 family, 2: the NT family
  QString servicePack;           // at most 128 characters are used
};

// The description of a Windows version record: "Windows 95", "Windows 98",
// "Windows ME", "Windows NT 4", "Windows NT 5.0" ... "Windows NT 5.2", or the
// generic "Windows <major>.<minor> (<build>) running <service pack>".
QString WindowsVersionText(const WindowsVersionRecord& record);

}  // namespace platform
