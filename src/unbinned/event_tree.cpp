/*
 * Reads the branches that a set of expressions needs from a ROOT tree and builds an event store
 * from the entries passing the selection. The expressions are compiled first, their branch names
 * are merged, the branches are loaded into Columns, and evaluate then runs each expression over
 * all entries. The selection is evaluated before the others and yields the list of kept entries,
 * through which every later result is filtered. That shared list is what keeps observables,
 * weights and extra weights aligned row by row.
 */
#include "unbinned/event_tree.hpp"

#include <cmath>
#include <map>
#include <set>

#include "root/expr/compiled_expr.hpp"
#include "root/file.hpp"

namespace kr::unbinned {
namespace {

using kr::root::expr::CompiledExpr;
using kr::root::to_core_error;

// Stretches a one-value result to one value per entry: {2.5} with n = 4 becomes {2.5, 2.5, 2.5,
// 2.5}. Other lengths pass through unchanged, which is why the callers compare the size with n
// afterwards. With n = 0 the result is empty whatever came in.
std::vector<double> expand_to_n(std::vector<double> values, std::size_t n) {
  if (n == 0) return {};
  if (values.size() == 1 && n > 1) return std::vector<double>(n, values[0]);
  return values;
}

struct Columns {
  std::map<std::string, std::vector<double>> scalar;
  std::map<std::string, kr::root::JaggedCol> jagged;
  // Entry count shared by the scalar branches; evaluate stretches single values to it.
  std::size_t n = 0;
};

// The arguments are passed in the order of e.branch_names and e.jagged_names. A name absent from
// cols is an error here rather than a default value.
Result<std::vector<double>> evaluate(const CompiledExpr& e, const Columns& cols) {
  std::vector<kr::root::expr::Column> scalar;
  for (const auto& name : e.branch_names) {
    auto it = cols.scalar.find(name);
    if (it == cols.scalar.end()) return fail(Error::validation("expression requires missing branch '" + name + "'"));
    scalar.emplace_back(it->second);
  }
  // The empty vector is a placeholder; both branches below overwrite it.
  kr::root::RootResult<std::vector<double>> out = std::vector<double>{};
  if (!e.jagged_names.empty()) {
    std::vector<kr::root::expr::JaggedView> jagged;
    for (const auto& name : e.jagged_names) {
      auto it = cols.jagged.find(name);
      if (it == cols.jagged.end()) {
        return fail(Error::validation("expression requires missing jagged branch '" + name + "'"));
      }
      jagged.push_back({it->second.values, it->second.offsets});
    }
    out = e.eval_bulk_with_jagged(scalar, jagged);
  } else {
    out = e.eval_bulk(scalar);
  }
  if (!out) return fail(to_core_error(out.error(), Error::validation));
  return expand_to_n(std::move(*out), cols.n);
}

Result<CompiledExpr> compile(const std::string& text, const std::string& context) {
  auto c = CompiledExpr::compile(text);
  if (!c) return fail(Error::validation(context + ": " + c.error().display()));
  return std::move(*c);
}

}  // namespace

// Row i of an extra column belongs to event i of the store, and extra column k to
// extra_weights[k]. Without a selection all entries are kept; without a weight the store is
// unweighted.
Result<std::pair<EventStore, std::vector<std::vector<double>>>> from_tree_with_extra_weights(
    const kr::root::RootFile& file, const std::string& tree_name, const std::vector<ObservableSpec>& observables,
    const std::optional<std::string>& selection, const std::optional<std::string>& weight,
    const std::vector<std::string>& extra_weights) {
  if (observables.empty()) {
    return fail(Error::validation("EventStore.from_tree_with_extra_weights requires observables"));
  }
  auto tree = file.get_tree(tree_name);
  if (!tree) return fail(to_core_error(tree.error(), Error::root_file, "failed to load TTree '" + tree_name + "': "));
  // All expressions are compiled before any branch is read, so a syntax error is reported without
  // paying for the read.
  std::vector<CompiledExpr> obs_expr;
  for (const auto& o : observables) {
    auto c = compile(o.expr, "failed to compile observable '" + o.name + "'");
    if (!c) return fail(std::move(c.error()));
    obs_expr.push_back(std::move(*c));
  }
  std::optional<CompiledExpr> sel, wt;
  if (selection) {
    auto c = compile(*selection, "failed to compile selection '" + *selection + "'");
    if (!c) return fail(std::move(c.error()));
    sel = std::move(*c);
  }
  if (weight) {
    auto c = compile(*weight, "failed to compile weight expression '" + *weight + "'");
    if (!c) return fail(std::move(c.error()));
    wt = std::move(*c);
  }
  std::vector<CompiledExpr> extra;
  for (const auto& text : extra_weights) {
    auto c = compile(text, "failed to compile extra weight expression '" + text + "'");
    if (!c) return fail(std::move(c.error()));
    extra.push_back(std::move(*c));
  }
  // Sets merge the names that several expressions share, so x used by both the selection and an
  // observable is requested once.
  std::set<std::string> scalar_names, jagged_names;
  auto collect = [&](const CompiledExpr& e) {
    scalar_names.insert(e.branch_names.begin(), e.branch_names.end());
    jagged_names.insert(e.jagged_names.begin(), e.jagged_names.end());
  };
  for (const auto& e : obs_expr) collect(e);
  if (sel) collect(*sel);
  if (wt) collect(*wt);
  for (const auto& e : extra) collect(e);

  Columns cols;
  // Every scalar column is read in one pass over all their baskets; the first failing
  // branch in name order is reported.
  const std::vector<std::string> scalar_list(scalar_names.begin(), scalar_names.end());
  auto scalar_data = file.branch_data_many(*tree, scalar_list);
  for (std::size_t k = 0; k < scalar_list.size(); ++k) {
    auto& data = scalar_data[k];
    if (!data) {
      return fail(to_core_error(data.error(), Error::root_file,
                                "failed to read branch '" + scalar_list[k] + "' from '" + tree_name + "': "));
    }
    cols.scalar.emplace(scalar_list[k], std::move(*data));
  }
  // The first branch in name order sets the expected length; the loop below holds the others to
  // it.
  if (!cols.scalar.empty()) cols.n = cols.scalar.begin()->second.size();
  for (const auto& [name, values] : cols.scalar) {
    if (values.size() != cols.n) {
      return fail(Error::validation("branch length mismatch for '" + name + "': expected " + std::to_string(cols.n) +
                                    ", got " + std::to_string(values.size())));
    }
  }
  for (const auto& name : jagged_names) {
    auto data = file.branch_data_jagged(*tree, name);
    if (!data) {
      return fail(to_core_error(data.error(), Error::root_file,
                                "failed to read jagged branch '" + name + "' from '" + tree_name + "': "));
    }
    cols.jagged.emplace(name, std::move(*data));
  }
  const std::size_t n = cols.n;
  std::vector<double> sel_values;
  if (sel) {
    auto v = evaluate(*sel, cols);
    if (!v) return fail(std::move(v.error()));
    sel_values = std::move(*v);
  } else {
    // A constant 1.0 for each entry makes the filter below keep them all.
    sel_values.assign(n, 1.0);
  }
  if (sel_values.size() != n) {
    return fail(Error::validation("selection evaluation returned length " + std::to_string(sel_values.size()) +
                                  ", expected " + std::to_string(n)));
  }
  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < n; ++i) {
    // The finite test is needed because NaN != 0.0 is true. Selection values {1, 0, NaN, -2} keep
    // entries 0 and 3: negative values count as passing.
    if (std::isfinite(sel_values[i]) && sel_values[i] != 0.0) kept.push_back(i);
  }
  // EventStore::from_columns accepts columns of length 0, so an empty selection has to be refused
  // here.
  if (kept.empty()) return fail(Error::validation("selection resulted in 0 events"));
  // Copies the kept entries in tree order. It indexes v unchecked, so each caller first confirms
  // that v has n values.
  auto take = [&](const std::vector<double>& v) {
    std::vector<double> out;
    out.reserve(kept.size());
    for (auto i : kept) out.push_back(v[i]);
    return out;
  };
  std::vector<EventStore::Column> columns;
  for (std::size_t k = 0; k < observables.size(); ++k) {
    // The expression runs over all entries and is cut down afterwards, so a NaN on a rejected
    // entry does no harm: {5, NaN} with selection {1, 0} leaves just {5}.
    auto v = evaluate(obs_expr[k], cols);
    if (!v) return fail(std::move(v.error()));
    if (v->size() != n) {
      return fail(Error::validation("observable '" + observables[k].name + "' evaluation returned length " +
                                    std::to_string(v->size()) + ", expected " + std::to_string(n)));
    }
    columns.emplace_back(observables[k].name, take(*v));
  }
  std::optional<std::vector<double>> weights;
  if (wt) {
    auto v = evaluate(*wt, cols);
    if (!v) return fail(std::move(v.error()));
    if (v->size() != n) {
      return fail(Error::validation("weight evaluation returned length " + std::to_string(v->size()) + ", expected " +
                                    std::to_string(n)));
    }
    weights = take(*v);
  }
  std::vector<std::vector<double>> extra_cols;
  for (std::size_t k = 0; k < extra.size(); ++k) {
    auto v = evaluate(extra[k], cols);
    if (!v) return fail(std::move(v.error()));
    if (v->size() != n) {
      return fail(Error::validation("extra weight evaluation returned length " + std::to_string(v->size()) +
                                    ", expected " + std::to_string(n) + " for expr '" + extra_weights[k] + "'"));
    }
    auto col = take(*v);
    // Extra weights never pass through from_columns, so they are checked here. The finite test
    // runs over the whole column before the sign test: {-1, NaN} is reported as not finite.
    for (double x : col) {
      if (!std::isfinite(x)) return fail(Error::validation("extra weights for expr '" + extra_weights[k] + "' must be finite"));
    }
    for (double x : col) {
      if (x < 0.0) return fail(Error::validation("extra weights for expr '" + extra_weights[k] + "' must be >= 0"));
    }
    extra_cols.push_back(std::move(col));
  }
  // Bounds, finite observables and the sign of the main weight are checked in this call, on kept
  // entries alone.
  auto store = EventStore::from_columns(observables, std::move(columns), std::move(weights));
  if (!store) return fail(std::move(store.error()));
  return std::pair<EventStore, std::vector<std::vector<double>>>{std::move(*store), std::move(extra_cols)};
}

}  // namespace kr::unbinned
