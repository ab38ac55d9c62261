// Events from a tree written by uproot whose branches are damaged: the loader and the
// expression source read all the columns they need together, and still report the
// first failing branch in their own order (names sorted for the loader, the program's
// order for an expression), whichever damaged basket the readers meet first.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "root/expr/column_source.hpp"
#include "root/expr/compiled_expr.hpp"
#include "root/file.hpp"
#include "support/test_paths.hpp"
#include "unbinned/event_tree.hpp"

namespace {

TEST(EventTree, FirstFailingBranchOfABatchIsTheOneReported) {
  const auto dir = kr::test::scratch_dir("event_tree_damaged");
  const std::string path = (dir / "bad.root").string();
  // Four zlib baskets per branch, enough entries for the worker pool. alpha's last basket
  // carries an unknown compression tag, zeta's first a broken zlib stream header.
  std::string code = R"PY(
import numpy as np, uproot
n = 100000
x = np.random.default_rng(9).uniform(0, 10, n)
with uproot.recreate(PATH + ".tmp", compression=uproot.ZLIB(1)) as f:
    f.mktree("events", {"zeta": np.float64, "mass": np.float64, "alpha": np.float64})
    for part in np.array_split(np.arange(n), 4):
        f["events"].extend({"zeta": x[part], "mass": x[part], "alpha": x[part]})
with uproot.open(PATH + ".tmp") as f:
    seeks = {b: [int(s) for s in f["events"][b].member("fBasketSeek")[:4]] for b in ("zeta", "alpha")}
image = bytearray(open(PATH + ".tmp", "rb").read())
def payload(seek):
    at = seek + int.from_bytes(image[seek + 14:seek + 16], "big")
    assert image[at:at + 2] == b"ZL"
    return at
a = payload(seeks["alpha"][3]); image[a:a + 2] = b"QQ"
z = payload(seeks["zeta"][0]); image[z + 9] ^= 0xFF
open(PATH, "wb").write(bytes(image))
)PY";
  for (std::size_t at; (at = code.find("PATH")) != std::string::npos;) code.replace(at, 4, "r'" + path + "'");
  ASSERT_EQ(kr::test::run_python(code), 0) << "uproot could not write the tree";
  auto file = kr::root::RootFile::open(path);
  ASSERT_TRUE(file) << file.error().display();
  auto tree = file->get_tree("events");
  ASSERT_TRUE(tree);

  // Each damaged branch alone, for the texts the batches must give.
  const auto alpha_error = file->branch_data(*tree, "alpha");
  const auto zeta_error = file->branch_data(*tree, "zeta");
  ASSERT_FALSE(alpha_error);
  ASSERT_FALSE(zeta_error);
  ASSERT_NE(alpha_error.error().display(), zeta_error.error().display());
  EXPECT_TRUE(alpha_error.error().display().starts_with("decompression error: unsupported compression algorithm"));

  // The loader reads its branches in name order: alpha before mass and zeta.
  const std::vector<kr::unbinned::ObservableSpec> obs = {{"m", "mass + 0 * alpha", {0.0, 10.0}}};
  auto loaded = kr::unbinned::from_tree_with_extra_weights(*file, "events", obs, "zeta > -1", std::nullopt, {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "failed to read branch 'alpha' from 'events': " + alpha_error.error().display());

  // An expression reads its branches in the program's order.
  kr::root::expr::TreeColumns source(*file, *tree);
  for (const auto& [text, want] : {std::pair{"zeta + mass + alpha", &zeta_error}, {"mass * alpha - zeta", &alpha_error}}) {
    auto c = kr::root::expr::CompiledExpr::compile(text);
    ASSERT_TRUE(c);
    auto r = kr::root::expr::evaluate(*c, source);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), want->error().display()) << text;
  }
}

}  // namespace
