// The stiff solver's vector sums in vector lanes: the same bits as SUNDIALS' serial vector
// for every case of coefficients and aliasing it treats apart, at lengths that leave a tail
// outside the lanes.

#include <gtest/gtest.h>

#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>

#include <cstring>
#include <random>
#include <vector>

#include "ode/adaptive/serial_vector_ops.hpp"

namespace {

// Vectors of n entries with SUNDIALS' operations (ref) and with the lanes (lanes).
class Vectors {
 public:
  explicit Vectors(sunindextype n) : n_(n) {
    SUNContext_Create(nullptr, &ctx_);
    std::mt19937_64 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    for (int k = 0; k < kCount; ++k) {
      inputs_.push_back(N_VNew_Serial(n, ctx_));
      for (sunindextype i = 0; i < n; ++i) NV_Ith_S(inputs_.back(), i) = u(rng) * (i % 5 == 0 ? 1e-9 : 1.0);
    }
    lanes_proto_ = N_VNew_Serial(n, ctx_);
    N_VEnableFusedOps_Serial(lanes_proto_, SUNTRUE);
    kr::ode::adaptive::use_vector_lanes(lanes_proto_);
  }
  ~Vectors() {
    for (N_Vector v : inputs_) N_VDestroy(v);
    for (N_Vector v : made_) N_VDestroy(v);
    N_VDestroy(lanes_proto_);
    SUNContext_Free(&ctx_);
  }
  // Copies of the inputs, one set for each side, the lanes' cloned from the prototype.
  std::vector<N_Vector> copies(bool lanes) {
    std::vector<N_Vector> out;
    for (N_Vector in : inputs_) {
      N_Vector v = lanes ? N_VClone(lanes_proto_) : N_VClone(in);
      if (!lanes) N_VEnableFusedOps_Serial(v, SUNTRUE);
      std::memcpy(NV_DATA_S(v), NV_DATA_S(in), static_cast<std::size_t>(n_) * sizeof(double));
      made_.push_back(v);
      out.push_back(v);
    }
    return out;
  }
  bool same(const std::vector<N_Vector>& a, const std::vector<N_Vector>& b) const {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (std::memcmp(NV_DATA_S(a[k]), NV_DATA_S(b[k]), static_cast<std::size_t>(n_) * sizeof(double)) != 0) {
        return false;
      }
    }
    return true;
  }
  static constexpr int kCount = 5;

 private:
  sunindextype n_;
  SUNContext ctx_ = nullptr;
  std::vector<N_Vector> inputs_, made_;
  N_Vector lanes_proto_ = nullptr;
};

const double kCoefs[] = {1.0, -1.0, 0.3, -0.3, 2.5, 0.0};

TEST(SerialVectorLanes, LinearSumAndScaleAreSundialsBitForBitInEveryCase) {
  for (const sunindextype n : {1, 7, 300}) {
    Vectors vs(n);
    for (const double a : kCoefs) {
      for (const double b : kCoefs) {
        // z apart from x and y, z = y, z = x.
        for (int target = 0; target < 3; ++target) {
          std::vector<N_Vector> sides[2] = {vs.copies(false), vs.copies(true)};
          for (auto& v : sides) N_VLinearSum(a, v[0], b, v[1], v[target == 0 ? 2 : target == 1 ? 1 : 0]);
          EXPECT_TRUE(vs.same(sides[0], sides[1])) << "n=" << n << " a=" << a << " b=" << b << " target=" << target;
        }
      }
      for (int in_place = 0; in_place < 2; ++in_place) {
        std::vector<N_Vector> sides[2] = {vs.copies(false), vs.copies(true)};
        for (auto& v : sides) N_VScale(a, v[0], v[in_place ? 0 : 1]);
        EXPECT_TRUE(vs.same(sides[0], sides[1])) << "n=" << n << " c=" << a << " in_place=" << in_place;
      }
    }
  }
}

TEST(SerialVectorLanes, FusedSumsAreSundialsBitForBit) {
  for (const sunindextype n : {1, 7, 300}) {
    Vectors vs(n);
    double c[] = {0.7, -1.3, 2.1, -0.4};
    double one_first[] = {1.0, -1.3, 2.1, -0.4};
    for (int count = 1; count <= 4; ++count) {
      // Z = a x + Y, into Y itself and apart.
      for (int in_place = 0; in_place < 2; ++in_place) {
        std::vector<N_Vector> sides[2] = {vs.copies(false), vs.copies(true)};
        for (auto& v : sides) {
          N_Vector ys[] = {v[1], v[2], v[3], v[4]};
          N_Vector zs[] = {v[2], v[3], v[4], v[1]};
          N_VScaleAddMulti(count, c, v[0], ys, in_place ? ys : zs);
        }
        EXPECT_TRUE(vs.same(sides[0], sides[1])) << "n=" << n << " count=" << count << " in_place=" << in_place;
      }
      // z = sum c X: z apart, z = X[0] with c[0] = 1 and with another c[0].
      for (int target = 0; target < 3; ++target) {
        std::vector<N_Vector> sides[2] = {vs.copies(false), vs.copies(true)};
        for (auto& v : sides) {
          N_Vector xs[] = {v[0], v[1], v[2], v[3]};
          N_VLinearCombination(count, target == 1 ? one_first : c, xs, target == 0 ? v[4] : v[0]);
        }
        EXPECT_TRUE(vs.same(sides[0], sides[1])) << "n=" << n << " count=" << count << " target=" << target;
      }
    }
  }
}

}  // namespace
