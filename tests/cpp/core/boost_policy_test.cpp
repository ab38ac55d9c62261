// Boost.Math under the project's build: every error comes back as a value (NaN or a
// saturated number, errno set), whatever policy a call names.
#include <cerrno>
#include <cmath>

#include <boost/math/special_functions/gamma.hpp>
#include <boost/math/tools/roots.hpp>
#include <gtest/gtest.h>

namespace {

TEST(BoostPolicy, DefaultPolicyReturnsErrorsInsteadOfThrowing) {
  errno = 0;
  double v = 0.0;
  EXPECT_NO_THROW(v = boost::math::gamma_p(-1.0, 1.0));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_EQ(errno, EDOM);
  errno = 0;
  EXPECT_NO_THROW(v = boost::math::tgamma(200.0));
  EXPECT_TRUE(std::isinf(v));
  EXPECT_EQ(errno, ERANGE);
  // Boost's root finders report a bad bracket with the default policy, whatever the
  // caller's: it must not throw either (this reached Python as an internal fault).
  auto f = [](double x) { return std::make_pair(x - 0.5, 1.0); };
  std::uintmax_t iters = 20;
  EXPECT_NO_THROW(v = boost::math::tools::newton_raphson_iterate(f, 0.5, 1.0, 0.0, 40, iters));
}

}  // namespace
