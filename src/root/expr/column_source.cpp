/*
 * Loads the columns a compiled expression names and evaluates it over them. evaluate asks a
 * ColumnSource for scalar columns first, then jagged ones, and TreeColumns answers from a tree in
 * a ROOT file.
 */
#include "root/expr/column_source.hpp"

#include <utility>

#include "core/try.hpp"
#include "root/file.hpp"

namespace kr::root::expr {

std::vector<RootResult<std::vector<double>>> ColumnSource::scalar_columns(std::span<const std::string> names) {
  std::vector<RootResult<std::vector<double>>> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    out.push_back(scalar_column(name));
    // The failed entry stays as the last one, so the result may be shorter than names: if the
    // second of three fails, two entries come back.
    if (!out.back()) break;
  }
  return out;
}

RootResult<std::vector<double>> evaluate(const CompiledExpr& expr, ColumnSource& source) {
  std::vector<std::vector<double>> scalars;
  scalars.reserve(expr.branch_names.size());
  // Order matters: scalars[i] must belong to branch_names[i], since Branch nodes refer to columns
  // by position.
  for (auto& col : source.scalar_columns(expr.branch_names)) {
    KR_TRY(col);
    scalars.push_back(std::move(*col));
  }
  std::vector<JaggedCol> jagged;
  jagged.reserve(expr.jagged_names.size());
  for (const std::string& name : expr.jagged_names) {
    auto col = source.jagged_column(name);
    KR_TRY(col);
    jagged.push_back(std::move(*col));
  }
  // Views are made once the loaded columns are complete; those stay alive until evaluation
  // returns.
  const std::vector<Column> views(scalars.begin(), scalars.end());
  if (jagged.empty()) return expr.eval_bulk(views);
  std::vector<JaggedView> jviews;
  jviews.reserve(jagged.size());
  for (const JaggedCol& j : jagged) jviews.push_back(JaggedView{j.values, j.offsets});
  return expr.eval_bulk_with_jagged(views, jviews);
}

RootResult<std::vector<double>> TreeColumns::scalar_column(const std::string& name) {
  return file_.branch_data(tree_, name);
}

std::vector<RootResult<std::vector<double>>> TreeColumns::scalar_columns(std::span<const std::string> names) {
  return file_.branch_data_many(tree_, names);
}

RootResult<JaggedCol> TreeColumns::jagged_column(const std::string& name) {
  return file_.branch_data_jagged(tree_, name);
}

}  // namespace kr::root::expr
