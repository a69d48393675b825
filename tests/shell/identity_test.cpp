#include "app/identity.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace qm::app {
namespace {

// The product's identity as users, the key store and Debian know it. The package is made from
// the same values (tests/package/check reads them back from the .deb).
TEST(Identity, IsTheProducts) {
  EXPECT_EQ(std::string_view(kProductName), "Quenmarrow");
  EXPECT_EQ(std::string_view(kVersion), "0.5.0");
  EXPECT_EQ(std::string_view(kAppId), "app.quenmarrow");
  EXPECT_EQ(std::string_view(kPackageName), "quenmarrow-app");
  EXPECT_EQ(std::string_view(kDescription), "VELK Quenmarrow desktop app");
  EXPECT_EQ(std::string_view(kAuthors), "");
}

}  // namespace
}  // namespace qm::app
