// Expressions over the branches of a tree written by uproot, against numpy on the
// same arrays.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "root/expr/column_source.hpp"
#include "root/expr/compiled_expr.hpp"
#include "root/file.hpp"
#include "support/test_paths.hpp"

namespace {

using kr::root::expr::CompiledExpr;

// Bits are compared rather than values, so the expression engine has to perform the same double
// operations in the same order as numpy; even 0.0 against -0.0 would fail.
TEST(ExprTree, BranchesOfAnUprootTree) {
  const auto dir = kr::test::scratch_dir("expr_tree");
  const std::string file = (dir / "events.root").string();
  const std::string expected = (dir / "expected.bin").string();
  // The four cover an index computed from another branch, reads past the end of a jagged row, &&
  // binding tighter than ||, and a float branch widened to double. An entry with njet = 0 takes
  // the -1 side of the first one, and one with njet = 1 reads jet_pt[1] as 0 in the second.
  const char* exprs[] = {
      "x * 2 + (njet > 0 ? jet_pt[njet-1] : -1)",
      "jet_pt[0] + jet_pt[1] * (njet >= 2)",
      "njet > 1 && jet_pt[1] > 50 || x < -1",
      "sqrt(abs(x)) * w",
  };
  // The two extend calls split the entries 600 and 400, so evaluation has to join data across a
  // write boundary. In the numpy model a missing jet counts as 0.0 and a comparison yields 1.0 or
  // 0.0.
  std::string code = R"PY(
import numpy as np, awkward as ak, uproot
n = 1000
rng = np.random.default_rng(5)
x = rng.normal(size=n)
w = rng.uniform(0.5, 1.5, size=n).astype(np.float32)
njet = rng.integers(0, 5, size=n).astype(np.int32)
pts = [rng.uniform(0, 100, size=k) for k in njet]
jet_pt = ak.Array([list(p) for p in pts])
with uproot.recreate(FILE) as f:
    f.mktree("events", {"x": x.dtype, "w": w.dtype, "njet": njet.dtype, "jet_pt": jet_pt.type})
    t = f["events"]
    t.extend({"x": x[:600], "w": w[:600], "njet": njet[:600], "jet_pt": jet_pt[:600]})
    t.extend({"x": x[600:], "w": w[600:], "njet": njet[600:], "jet_pt": jet_pt[600:]})
def at(k):
    return np.array([p[k] if len(p) > k else 0.0 for p in pts])
last = np.array([p[-1] if len(p) else 0.0 for p in pts])
w64 = w.astype(np.float64)
with np.errstate(all="ignore"):
    out = [
        x * 2 + np.where(njet > 0, last, -1.0),
        at(0) + at(1) * np.where(njet >= 2, 1.0, 0.0),
        np.where(((njet > 1) & (at(1) > 50)) | (x < -1), 1.0, 0.0),
        np.sqrt(np.abs(x)) * w64,
    ]
np.asarray(out, dtype=np.float64).tofile(EXPECTED)
)PY";
  // The placeholders are replaced by raw Python literals, so a backslash in a path is not taken as
  // an escape.
  code.replace(code.find("FILE"), 4, "r'" + file + "'");
  code.replace(code.find("EXPECTED"), 8, "r'" + expected + "'");
  ASSERT_EQ(kr::test::run_python(code), 0) << "uproot could not write the tree";

  auto root = kr::root::RootFile::open(file);
  ASSERT_TRUE(root) << root.error().display();
  auto tree = root->get_tree("events");
  ASSERT_TRUE(tree) << tree.error().display();
  kr::root::expr::TreeColumns source(*root, *tree);

  const std::size_t n = 1000;
  std::vector<double> want(std::size(exprs) * n);
  std::ifstream in(expected, std::ios::binary);
  // The rows lie one after another, so entry i of expression e is want[e * n + i]. A short file
  // sets the fail bit and stops the test at the next line.
  in.read(reinterpret_cast<char*>(want.data()), static_cast<std::streamsize>(want.size() * sizeof(double)));
  ASSERT_TRUE(in);
  for (std::size_t e = 0; e < std::size(exprs); ++e) {
    auto c = CompiledExpr::compile(exprs[e]);
    ASSERT_TRUE(c) << exprs[e];
    auto got = kr::root::expr::evaluate(*c, source);
    ASSERT_TRUE(got) << exprs[e] << ": " << got.error().display();
    ASSERT_EQ(got->size(), n) << exprs[e];
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>((*got)[i]), std::bit_cast<std::uint64_t>(want[e * n + i]))
          << exprs[e] << " entry " << i << ": " << (*got)[i] << " vs " << want[e * n + i];
  }
  // Compiling does not look up branch names, so an unknown one passes here and is reported by
  // evaluate.
  auto missing = CompiledExpr::compile("nope + x");
  ASSERT_TRUE(missing);
  auto err = kr::root::expr::evaluate(*missing, source);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "branch not found: nope");
}

}  // namespace
