// Lookups of both families against the namespace's hosts file.
#include <gtest/gtest.h>

#include <vector>

#include "platform/AddressList.h"
#include "platform/WSocket.h"
#include "tests/support/OwnNetworkNamespace.h"

namespace platform {
namespace {

TEST(NetnsLookup, NamesResolveToTheFamiliesTheyHave) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  std::vector<TAddress> found;
  ASSERT_EQ(LookupAddresses("v6only.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET6, "::1"}}));

  ASSERT_EQ(LookupAddresses("dual.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET6, "::1"}, {AF_INET, "127.0.0.1"}}));

  ASSERT_EQ(LookupAddresses("v4only.test", found), 0);
  EXPECT_EQ(OrderForConnecting(found), (std::vector<TAddress>{{AF_INET, "127.0.0.1"}}));
}

TEST(NetnsLookup, AnUnknownNameIsAFailureWithoutAddresses) {
  VEXTORO_SKIP_UNLESS_IN_OWN_NETWORK_NAMESPACE();
  std::vector<TAddress> found{{AF_INET, "10.0.0.1"}};
  const int error = LookupAddresses("nosuch.test", found);
  EXPECT_TRUE(error == kHostNotFoundError || error == kHostLookupFailedError) << error;
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace platform
