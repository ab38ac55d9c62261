#include "unbinned/normalize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "support/test_paths.hpp"

namespace {

using kr::unbinned::normalize::gauss_legendre_nodes_weights;

TEST(GaussLegendre, RuleIsSymmetricPositiveAndExact) {
  const auto rule = gauss_legendre_nodes_weights();
  ASSERT_EQ(rule.nodes.size(), 64u);
  ASSERT_EQ(rule.weights.size(), 64u);
  double sum = 0.0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(rule.nodes[63 - i], -rule.nodes[i]);
    EXPECT_EQ(rule.weights[63 - i], rule.weights[i]);
    EXPECT_GT(rule.weights[i], 0.0);
    if (i > 0) EXPECT_LT(rule.nodes[i - 1], rule.nodes[i]);
    sum += rule.weights[i];
  }
  EXPECT_NEAR(sum, 2.0, 1e-15);
  EXPECT_NEAR(rule.nodes[0], -0.9993050417, 1e-10);
  EXPECT_NEAR(rule.weights[0], 0.0017833, 1e-7);
  // Exact up to degree 127: x^126 integrates to 2/127, odd powers to 0.
  double even = 0.0, odd = 0.0;
  for (int i = 0; i < 64; ++i) {
    even += rule.weights[i] * std::pow(rule.nodes[i], 126);
    odd += rule.weights[i] * std::pow(rule.nodes[i], 125);
  }
  EXPECT_NEAR(even / (2.0 / 127.0), 1.0, 1e-13);
  EXPECT_NEAR(odd, 0.0, 1e-16);
  // Recomputed, bit for bit.
  const auto again = gauss_legendre_nodes_weights();
  EXPECT_EQ(again.nodes, rule.nodes);
  EXPECT_EQ(again.weights, rule.weights);
}

// Nodes agree with numpy's leggauss to 1e-12. Its weights are off from the exact ones by up
// to 1.3e-12 relative (ours by under 1e-13), so the weights are held to 40-digit mpmath
// roots of P_64 at 2e-13 and to numpy at 2e-12.
TEST(GaussLegendre, AgreesWithNumpyAndMpmath) {
  const auto rule = gauss_legendre_nodes_weights();
  const auto path = kr::test::scratch_dir("gauss_legendre") / "rule.txt";
  {
    std::ofstream out(path);
    out.precision(17);
    for (int i = 0; i < 64; ++i) out << rule.nodes[i] << " " << rule.weights[i] << "\n";
  }
  const std::string code =
      "import sys, numpy as np, mpmath as mp\n"
      "mp.mp.dps = 40\n"
      "got = np.loadtxt(r'''" + path.string() + "''')\n"
      "x, w = np.polynomial.legendre.leggauss(64)\n"
      "exact = []\n"
      "for xi in got[:, 0]:\n"
      "    r = mp.findroot(lambda t: mp.legendre(64, t), mp.mpf(xi))\n"
      "    d = mp.diff(lambda t: mp.legendre(64, t), r)\n"
      "    exact.append(float(2 / ((1 - r * r) * d * d)))\n"
      "checks = {'nodes vs numpy': abs(got[:, 0] - x).max() / 1e-12,\n"
      "          'weights vs numpy': abs(got[:, 1] / w - 1).max() / 2e-12,\n"
      "          'weights vs mpmath': abs(got[:, 1] / np.array(exact) - 1).max() / 2e-13}\n"
      "bad = {k: v for k, v in checks.items() if not v <= 1}\n"
      "print(bad) if bad else None\n"
      "sys.exit(1 if bad else 0)\n";
  EXPECT_EQ(kr::test::run_python(code), 0) << "see the oracle's output above";
}

}  // namespace
