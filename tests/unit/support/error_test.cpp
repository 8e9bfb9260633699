/*
 * Checks that wrap() puts a context and a colon before an error's message, and that an outer
 * function can pass an inner failure on through Result.
 */
#include "support/error.hpp"

#include <gtest/gtest.h>

namespace morvane::support {
namespace {

Result<int> inner() {
  return fail("dial tcp 127.0.0.1:1: connection refused");
}

Result<int> outer() {
  auto v = inner();
  if (!v) return std::unexpected(wrap("failed to query provider \"x\"", v.error()));
  return *v;
}

TEST(ErrorTest, WrapNestsContextInFront) {
  auto v = outer();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(),
            "failed to query provider \"x\": dial tcp 127.0.0.1:1: connection refused");
  // Nested wraps read outermost first.
  EXPECT_EQ(wrap("a", wrap("b", Error("c"))).message(), "a: b: c");
}

}  // namespace
}  // namespace morvane::support
