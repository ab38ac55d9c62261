#pragma once
// Boost.Math policy of the applied family: domain, pole, overflow and evaluation errors set
// errno and return a value instead of throwing.

#include <boost/math/policies/policy.hpp>

namespace kr::applied {

namespace bmp = boost::math::policies;
using QuietPolicy = bmp::policy<bmp::domain_error<bmp::errno_on_error>, bmp::pole_error<bmp::errno_on_error>,
                                bmp::overflow_error<bmp::errno_on_error>, bmp::evaluation_error<bmp::errno_on_error>>;

}  // namespace kr::applied
