"""HS3 documents of generated binned models and their pieces, for the tests that build their own."""

import functools
import importlib.util
import pathlib

HERE = pathlib.Path(__file__).resolve().parent


@functools.cache
def exporter():
    """The writer of ROOT's HS3 exports (tests/cpp/data/hs3/make_root_exports.py; imports ROOT)."""
    path = HERE.parents[1] / "cpp" / "data" / "hs3" / "make_root_exports.py"
    spec = importlib.util.spec_from_file_location("make_root_exports", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def hs3_document(dists, data, alphas, poi="mu"):
    """The document of histfactory distributions `dists` and binned data `data`, each named
    parameter of `alphas` with a unit Gaussian constraint centred at 0 (on [-5, 5]), and the
    POI on [0, 10] starting at 1."""
    constraints = [{"type": "gaussian_dist", "name": a.removeprefix("alpha_") + "_constraint", "x": a,
                    "mean": "nom_" + a, "sigma": 1} for a in alphas]
    return {
        "metadata": {"hs3_version": "0.2", "packages": [{"name": "generated", "version": "1"}]},
        "distributions": dists + constraints,
        "data": data,
        "domains": [{"name": "d", "type": "product_domain",
                     "axes": [{"name": a, "min": -5, "max": 5} for a in alphas] + [{"name": poi, "min": 0, "max": 10}]}],
        "parameter_points": [{"name": "default_values", "parameters": [{"name": poi, "value": 1.0}] + [
            {"name": "nom_" + a, "value": 0.0} for a in alphas]}],
        "analyses": [{"name": "a", "likelihood": "L", "parameters_of_interest": [poi], "domains": ["d"]}],
        "likelihoods": [{"name": "L", "distributions": [d["name"] for d in dists] + [c["name"] for c in constraints],
                         "data": [d["name"] for d in data]}],
    }


def variations(rng, nominal, one_sided_share, size=0.08, gap=0.01):
    """(lo, hi) templates of a HistoSys on `nominal`: each bin's up and down shift drawn in
    [0.01, size] of its yield; in a bin drawn with probability `one_sided_share` both lie on
    one side of the nominal (the down one `gap` further out), else on either side. A share of
    0 draws no number for that choice."""
    lo, hi = [], []
    for v in nominal:
        up, down = rng.uniform(0.01, size), rng.uniform(0.01, size)
        if one_sided_share > 0.0 and rng.random() < one_sided_share:
            sign = rng.choice((-1.0, 1.0))
            hi.append(v * (1.0 + sign * up))
            lo.append(v * (1.0 + sign * (down + gap)))
        else:
            hi.append(v * (1.0 + up))
            lo.append(v * (1.0 - down))
    return lo, hi
