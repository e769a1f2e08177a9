#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

// Tests that resolve the made-up names of tests/support/netns-hosts
// ("v6only.test", "dual.test", "v4only.test") run through scripts/in-netns,
// which sets VEXTORO_NETNS=1 inside a network namespace of their own. Run any
// other way (not root), they skip before the first lookup, so no such name is
// ever asked of a real resolver.
namespace testsupport {

inline bool InOwnNetworkNamespace() {
  const char* flag = std::getenv("VEXTORO_NETNS");
  return flag != nullptr && std::strcmp(flag, "1") == 0;
}

}  // namespace testsupport

#define VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE()                                               \
  do {                                                                                               \
    if (!testsupport::InOwnNetworkNamespace())                                                       \
      GTEST_SKIP() << "needs a network namespace of its own: runs as root through scripts/in-netns"; \
  } while (false)
