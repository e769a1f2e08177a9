#pragma once

#include <QString>

#include <cstdint>

namespace app {

// A Windows version record as the version query reports it.
struct OSVersionRecord {
  std::uint32_t majorVersion = 0;
  std::uint32_t minorVersion = 0;
  std::uint32_t buildNumber = 0;
  std::uint32_t platformId = 0;  // 1: the Windows 95 family, 2: the NT family
  QString servicePack;           // at most 128 characters
};

// Maps a version record to its description ("Windows 95", "Windows NT 5.1",
// ...), or the generic form "Windows <major>.<minor> (<build>) running <sp>".
QString OSVersionTextOf(const OSVersionRecord& record);

// The description of the running system: "Linux " + the kernel release.
// Asked afresh on every call.
QString OSVersionText();

}  // namespace app
