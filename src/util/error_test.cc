/*
 * Pins down how Error values behave: the empty value counts as success, wrapping joins texts and
 * keeps each cause reachable, and Is follows the chain by identity.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.cause());
  // Wrapping success stays success, so a caller can wrap a result without testing it first.
  EXPECT_FALSE(Error::Wrap(ok, "context"));
}

TEST(Error, WrapChainsMessagesAndCauses) {
  Error root = Error::New("EOF");
  Error mid = Error::Wrap(root, "reading body");
  Error top = Error::Wrap(mid, "GET /api/projects");
  EXPECT_EQ(top.message(), "GET /api/projects: reading body: EOF");
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(top.cause().cause(), root);
  EXPECT_TRUE(top.Is(top));
  EXPECT_TRUE(top.Is(mid));
  EXPECT_TRUE(top.Is(root));
  // The chain runs only from wrapper to cause.
  EXPECT_FALSE(root.Is(top));
}

TEST(Error, IsComparesIdentityNotText) {
  Error a = Error::New("same");
  Error b = Error::New("same");
  Error copy = a;  // NOLINT(performance-unnecessary-copy-initialization): the copy is under test
  EXPECT_TRUE(copy.Is(a));
  EXPECT_EQ(copy, a);
  EXPECT_FALSE(b.Is(a));
  // The wrapper links to b's block, not a's, though the texts match.
  EXPECT_FALSE(Error::Wrap(b, "x").Is(a));
}

TEST(Error, WithCauseKeepsMessageAsGiven) {
  Error root = Error::New("denied");
  Error err = Error::WithCause("token exchange failed", root);
  EXPECT_EQ(err.message(), "token exchange failed");
  EXPECT_TRUE(err.Is(root));
}

}  // namespace
}  // namespace util
