"""Sound values, hostile families and the limits of the hostile-input harness, as data.

A call's arguments are sound values (so the call gets past its first check) with one or two of
them swapped for a member of a hostile family. The family follows from the sound value's type:
a float draws from FLOATS, a list of floats from the sequence families, a JSON text from
mutations of its document, a path from PATHS, and so on.

Sound values are looked up by (callable, parameter) in FOR_TARGET, then by parameter name in
BY_NAME, then from the stub's default. Objects (models, fit results) are Recipes: built in the
child by RECIPES."""
import atexit
import hashlib
import json
import math
import os
import shutil
import tempfile

from hostile_engine import Opaque, Recipe

# ---------------------------------------------------------------- the sound world: 8 rows

N = 8
TIMES = [0.5, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 8.0]
EVENTS = [True, False, True, True, False, True, True, False]
GROUPS = [0, 1, 0, 1, 0, 1, 0, 1]
Y = [1.2, 0.8, 2.1, 1.7, 0.3, 1.1, 2.5, 0.9]
COUNTS = [1, 0, 2, 3, 0, 1, 4, 2]
BINARY = [1, 0, 1, 1, 0, 0, 1, 0]
X = [[0.1, 1.0], [0.5, -0.3], [-0.7, 0.2], [1.1, 0.4], [0.3, -1.2], [-0.2, 0.8], [0.9, 0.1], [-1.0, -0.5]]
X1 = [[r[0]] for r in X]
SUBJECT = [0, 0, 1, 1, 2, 2, 3, 3]
PK_THETA = [2.0, 20.0, 1.3]
OMEGA3 = [[0.04, 0.0, 0.0], [0.0, 0.04, 0.0], [0.0, 0.0, 0.04]]
PK_Y = [2.0, 3.0, 2.5, 2.2, 1.5, 1.2, 0.8, 0.5]


def workspace(n_bins=3):
    sig = [5.0, 10.0, 3.0][:n_bins]
    bkg = [50.0, 60.0, 40.0][:n_bins]
    return {
        "channels": [{"name": "ch", "samples": [
            {"name": "sig", "data": sig, "modifiers": [{"name": "mu", "type": "normfactor", "data": None}]},
            {"name": "bkg", "data": bkg, "modifiers": [
                {"name": "stat", "type": "staterror", "data": [0.05 * b for b in bkg]},
                {"name": "bn", "type": "normsys", "data": {"hi": 1.1, "lo": 0.9}}]}]}],
        "observations": [{"name": "ch", "data": [53.0, 66.0, 42.0][:n_bins]}],
        "measurements": [{"name": "m", "config": {"poi": "mu", "parameters": []}}],
        "version": "1.0.0"}


WORKSPACE = json.dumps(workspace())
PATCHSET = json.dumps({
    "metadata": {"references": {"hepdata": "ins1"}, "description": "d", "digests": {"sha256": "0" * 64},
                 "labels": ["m"]},
    "patches": [{"metadata": {"name": "p1", "values": [1.0]},
                 "patch": [{"op": "replace", "path": "/channels/0/samples/0/data", "value": [1.0, 2.0, 3.0]}]}],
    "version": "1.0.0"})

COMBINATION = json.dumps({
    "schema_version": "korvalis_measurement_combination_v0", "poi": "mu",
    "measurements": [{"name": "a", "value": 1.0}, {"name": "b", "value": 1.4}],
    "stat_covariance": [[0.04, 0.0], [0.0, 0.09]],
    "systematics": [{"name": "s", "magnitudes": [0.1, 0.2], "corr": [[1, 0], [0, 1]], "error_on_error": 0.3}]})
SCENARIOS = json.dumps({
    "schema_version": "korvalis_measurement_combination_scenarios_v0",
    "scenarios": [{"name": "x", "error_on_error": [{"systematic": "s", "value": 0.5}]}]})

BB_DESIGN = json.dumps({
    "schema_version": "korvalis_beta_binomial_design_v0", "design_id": "d",
    "control_prior": {"alpha": 1.0, "beta": 1.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0},
    "looks": [{"id": "L1", "n_control": 20, "n_treatment": 20}, {"id": "L2", "n_control": 40, "n_treatment": 40}],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.95, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.1, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.95},
    "simulation": {"n_replicates": 50, "seed": 7,
                   "scenarios": [{"id": "null", "p_control": 0.3, "p_treatment": 0.3}]}})
BB_OBSERVED = json.dumps({"look_id": "L1", "control_successes": 6, "treatment_successes": 9})
NN_DESIGN = json.dumps({
    "schema_version": "korvalis_normal_normal_design_v0", "design_id": "d",
    "control_prior": {"mean": 0.0, "sd": 10.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0},
    "likelihood": {"known_sd_control": 1.0, "known_sd_treatment": 1.5},
    "looks": [{"id": "L1", "n_control": 30, "n_treatment": 30}, {"id": "L2", "n_control": 60, "n_treatment": 60}],
    "decision_rules": {"success": {"posterior_probability_threshold": 0.975, "treatment_effect_margin": 0.0},
                       "futility": {"posterior_probability_threshold": 0.2, "treatment_effect_margin": 0.0}},
    "analysis": {"credible_interval_level": 0.9},
    "simulation": {"n_replicates": 50, "seed": 11,
                   "scenarios": [{"id": "null", "mean_control": 0.0, "mean_treatment": 0.0}]}})
BB_CAMPAIGN = json.dumps({"schema_version": "korvalis_beta_binomial_prior_sensitivity_campaign_v0", "variants": [
    {"id": "v", "control_prior": {"alpha": 2.0, "beta": 2.0}, "treatment_prior": {"alpha": 1.0, "beta": 1.0}}]})
NN_CAMPAIGN = json.dumps({"schema_version": "korvalis_normal_normal_prior_sensitivity_campaign_v0", "variants": [
    {"id": "v", "control_prior": {"mean": 0.0, "sd": 5.0}, "treatment_prior": {"mean": 0.0, "sd": 10.0}}]})
NN_OBSERVED = json.dumps({"look_id": "L1", "control_sample_mean": 0.1, "treatment_sample_mean": 0.4})

PULLS_ARTIFACT = json.dumps({
    "schema_version": "pulls_v1", "meta": {"tool": "korvalis", "tool_version": "0.1", "created_unix_ms": 1,
                                           "parity_mode": {"threads": 1, "stable_ordering": True}},
    "entries": [{"name": "alpha_%d" % i, "kind": "nuisance", "pull": 0.1 * i, "constraint": 0.9} for i in range(3)]})

FAULT_TREE = {"components": [{"type": "bernoulli", "p": 0.3}, {"type": "bernoulli", "p": 0.5}],
              "nodes": [{"type": "component", "index": 0}, {"type": "component", "index": 1},
                        {"type": "or", "children": [0, 1]}], "top_event": 2}

UNBINNED_SPEC = """schema_version: korvalis_unbinned_spec_v0
model:
  poi: nsig
  parameters:
    - {name: nsig, init: 5, bounds: [0, 1000]}
    - {name: nbkg, init: 5, bounds: [0, 1000]}
    - {name: lam, init: -0.1, bounds: [-3, 3]}
    - {name: mu, init: 5, bounds: [2, 8]}
    - {name: sigma, init: 0.6, bounds: [0.05, 3]}
channels:
  - name: SR
    data: {file: ev.parquet}
    observables: [{name: m, bounds: [0.0, 10.0]}]
    processes:
      - {name: sig, pdf: {type: gaussian, observable: m, params: [mu, sigma]}, yield: {type: parameter, name: nsig}}
      - {name: bkg, pdf: {type: exponential, observable: m, params: [lam]}, yield: {type: parameter, name: nbkg}}
"""

MEASUREMENTS_TABLE = "name,value\na,1.0\nb,1.4\n"
COVARIANCE_TABLE = ",a,b\na,0.04,0.0\nb,0.0,0.09\n"
SYSTEMATICS_TABLE = "systematic,measurement,magnitude,error_on_error,aux_mean\ns,a,0.1,0.3,\ns,b,0.2,,\n"
CORRELATIONS_TABLE = "systematic,row_measurement,col_measurement,corr\ns,a,b,0.5\n"

# WORKSPACE as HistFactory XML
COMBINATION_XML = """<!DOCTYPE Combination SYSTEM 'HistFactorySchema.dtd'>
<Combination OutputFilePrefix="./results">
  <Input>output/ch.xml</Input>
  <Measurement Name="m" Lumi="1" LumiRelErr="0" ExportOnly="True">
    <POI>mu</POI>
  </Measurement>
</Combination>
"""
CHANNEL_XML = """<!DOCTYPE Channel SYSTEM 'HistFactorySchema.dtd'>
<Channel Name="ch" InputFile="output/ch.root" HistoPath="">
  <Data HistoName="obsData" InputFile="output/ch.root" HistoPath="" />
  <Sample Name="sig" HistoName="sig" InputFile="output/ch.root" HistoPath="">
    <NormFactor Name="mu" Val="1" Low="0" High="10" />
  </Sample>
  <Sample Name="bkg" HistoName="bkg" InputFile="output/ch.root" HistoPath="">
    <StatError Activate="True" />
    <OverallSys Name="bn" Low="0.9" High="1.1" />
  </Sample>
</Channel>
"""

# ---------------------------------------------------------------- files for path arguments

FILES = tempfile.mkdtemp(prefix="korvalis-hostile-")
atexit.register(shutil.rmtree, FILES, True)  # forked children leave by os._exit, not by atexit


def _files():
    d = FILES
    with open(os.path.join(d, "spec.yaml"), "w") as f:
        f.write(UNBINNED_SPEC)
    with open(os.path.join(d, "garbage.bin"), "wb") as f:
        f.write(bytes(range(256)) * 16)
    with open(os.path.join(d, "empty"), "wb"):
        pass
    os.mkdir(os.path.join(d, "tables"))
    for name, text in (("m.csv", MEASUREMENTS_TABLE), ("cov.csv", COVARIANCE_TABLE)):
        with open(os.path.join(d, "tables", name), "w") as f:
            f.write(text)
    with open(os.path.join(d, "manifest.json"), "w") as f:
        json.dump({"schema_version": "korvalis_measurement_combination_manifest_v0",
                   "measurements_table": "tables/m.csv", "stat_covariance_table": "tables/cov.csv"}, f)
    # A HistFactory export of WORKSPACE: the combination file beside the folder of its channel
    # files, whose paths it names relative to itself.
    os.mkdir(os.path.join(d, "output"))
    for name, text in (("combination.xml", COMBINATION_XML), ("output/ch.xml", CHANNEL_XML)):
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
    os.mkfifo(os.path.join(d, "fifo"))
    os.symlink("/dev/zero", os.path.join(d, "zero"))
    os.mkdir(os.path.join(d, "dir"))
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
        pq.write_table(pa.table({"m": [0.5, 1.5, 2.5, 7.0, 9.0]}), os.path.join(d, "ev.parquet"))
        yields = pa.table({"channel": ["ch", "ch"], "sample": ["sig", "bkg"], "yields": [[5.0, 10.0], [50.0, 60.0]]})
        pq.write_table(yields, os.path.join(d, "yields.parquet"))
        sink = pa.BufferOutputStream()
        with pa.ipc.new_stream(sink, yields.schema) as writer:
            writer.write_table(yields)
        with open(os.path.join(d, "yields.arrows"), "wb") as f:
            f.write(sink.getvalue().to_pybytes())
        lists = pa.list_(pa.float64())
        modifiers = pa.table({"channel": ["ch", "ch"], "sample": ["sig", "bkg"], "modifier_name": ["mu", "bn"],
                              "modifier_type": ["normfactor", "normsys"], "data_hi": [None, [1.1]],
                              "data_lo": [None, [0.9]], "data": [None, None]},
                             schema=pa.schema([("channel", pa.string()), ("sample", pa.string()),
                                               ("modifier_name", pa.string()), ("modifier_type", pa.string()),
                                               ("data_hi", lists), ("data_lo", lists), ("data", lists)]))
        pq.write_table(modifiers, os.path.join(d, "modifiers.parquet"))
    except ImportError:
        pass
    try:
        import numpy as np
        import uproot
        edges = np.array([0.0, 1.0, 2.0, 3.0])
        with uproot.recreate(os.path.join(d, "output", "ch.root")) as f:
            for name, counts in (("obsData", [53.0, 66.0, 42.0]), ("sig", [5.0, 10.0, 3.0]),
                                 ("bkg", [50.0, 60.0, 40.0]), ("h", [1.0, 2.0, 3.0])):
                f[name] = (np.array(counts), edges)
    except ImportError:
        pass


_files()
PATHS = ["/nonexistent/korvalis/file", os.path.join(FILES, "dir"), os.path.join(FILES, "fifo"),
         os.path.join(FILES, "zero"), "/dev/zero", "/dev/null", os.path.join(FILES, "garbage.bin"),
         os.path.join(FILES, "empty"), "", "a\x00b", FILES + "/missing/", 3, None]

# ---------------------------------------------------------------- objects built in the child


def _core():
    import korvalis._core as core
    return core


def _hf():
    return _core().HistFactoryModel.from_workspace(WORKSPACE)


def _unbinned():
    import korvalis._core as core
    return core.UnbinnedModel.from_config(os.path.join(FILES, "spec.yaml"))


def _ctor(cls, *args, **kwargs):
    def build():
        import korvalis._core as core
        return getattr(core, cls)(*args, **kwargs)
    return build


def _fit_result():
    import korvalis._core as core
    return core.fit(_hf())


def _fit_minimum():
    import korvalis._core as core
    return core.MaximumLikelihoodEstimator().fit_minimum(_hf())


def _hybrid():
    import korvalis._core as core
    return core.HybridModel.from_models(_hf(), _unbinned())


def _composed():
    import korvalis._core as core
    return core.ComposedGlmModel.linear_regression(X, Y)


SURV = (TIMES, EVENTS)
INTERVAL = ([0.5, 1.0, 1.5, 2.0, 0.0, 4.0, 6.0, 8.0], [1.0, 2.0, 2.5, 2.0, 3.0, 9.0, 6.0, 8.0],
            ["interval", "interval", "interval", "exact", "left", "interval", "exact", "right"])
OBJECTS = {
    "HistFactoryModel": _hf,
    "UnbinnedModel": _unbinned,
    "HybridModel": _hybrid,
    "Posterior": lambda: _core().Posterior(_hf()),
    "BetaBinomialModel": _ctor("BetaBinomialModel", 2.0, 3.0),
    "DelayCorrectionModel": _ctor("DelayCorrectionModel", 0.3, 0.05),
    "KalmanModel": _ctor("KalmanModel", [[1.0]], [[0.1]], [[1.0]], [[0.5]], [0.0], [[1.0]]),
    "GaussianMeanModel": _ctor("GaussianMeanModel", Y, 1.0),
    "FunnelModel": _ctor("FunnelModel", 3),
    "FunnelNcpModel": _ctor("FunnelNcpModel", 3),
    "StdNormalModel": _ctor("StdNormalModel", 3),
    "LinearRegressionModel": _ctor("LinearRegressionModel", X, Y),
    "LogisticRegressionModel": _ctor("LogisticRegressionModel", X, BINARY),
    "OrderedLogitModel": _ctor("OrderedLogitModel", X, [0, 1, 2, 1, 0, 2, 1, 0], n_levels=3),
    "OrderedProbitModel": _ctor("OrderedProbitModel", X, [0, 1, 2, 1, 0, 2, 1, 0], n_levels=3),
    "PoissonRegressionModel": _ctor("PoissonRegressionModel", X, COUNTS),
    "NegativeBinomialRegressionModel": _ctor("NegativeBinomialRegressionModel", X, COUNTS),
    "GammaRegressionModel": _ctor("GammaRegressionModel", X, Y),
    "TweedieRegressionModel": _ctor("TweedieRegressionModel", X, Y),
    "GevModel": _ctor("GevModel", Y),
    "GpdModel": _ctor("GpdModel", Y),
    "EightSchoolsModel": _ctor("EightSchoolsModel", [28.0, 8.0, -3.0, 7.0, -1.0, 1.0, 18.0, 12.0],
                               [15.0, 10.0, 16.0, 11.0, 9.0, 11.0, 10.0, 18.0]),
    "ComposedGlmModel": _composed,
    "LmmMarginalModel": _ctor("LmmMarginalModel", X, Y, group_idx=SUBJECT, n_groups=4),
    "ExponentialSurvivalModel": _ctor("ExponentialSurvivalModel", *SURV),
    "WeibullSurvivalModel": _ctor("WeibullSurvivalModel", *SURV),
    "LogNormalAftModel": _ctor("LogNormalAftModel", *SURV),
    "CoxPhModel": _ctor("CoxPhModel", TIMES, EVENTS, X),
    "IntervalCensoredWeibullModel": _ctor("IntervalCensoredWeibullModel", *INTERVAL),
    "IntervalCensoredWeibullAftModel": _ctor("IntervalCensoredWeibullAftModel", *INTERVAL, X),
    "IntervalCensoredExponentialModel": _ctor("IntervalCensoredExponentialModel", *INTERVAL),
    "IntervalCensoredLogNormalModel": _ctor("IntervalCensoredLogNormalModel", *INTERVAL),
    "OneCompartmentOralPkModel": _ctor("OneCompartmentOralPkModel", TIMES, PK_Y, dose=100.0),
    "OneCompartmentOralPkNlmeModel": _ctor("OneCompartmentOralPkNlmeModel", TIMES, PK_Y, SUBJECT, 4, dose=100.0),
    "TwoCompartmentIvPkModel": _ctor("TwoCompartmentIvPkModel", TIMES, PK_Y, dose=100.0),
    "TwoCompartmentOralPkModel": _ctor("TwoCompartmentOralPkModel", TIMES, PK_Y, dose=100.0),
    "ThreeCompartmentIvPkModel": _ctor("ThreeCompartmentIvPkModel", TIMES, PK_Y, dose=100.0),
    "ThreeCompartmentOralPkModel": _ctor("ThreeCompartmentOralPkModel", TIMES, PK_Y, dose=100.0),
    "MaximumLikelihoodEstimator": _ctor("MaximumLikelihoodEstimator", max_iter=200),
    "FitResult": _fit_result,
    "FitMinimumResult": _fit_minimum,
}


class _Recipes(dict):
    """'Cls' builds an object; 'init:Cls' its suggested_init(); 'init:Cls:nan' the same with one
    NaN; 'init:Cls:long' one entry too many."""

    def __missing__(self, name):
        return lambda: self.build(name)

    @staticmethod
    def build(name):
        what, _, rest = name.partition(":")
        if what == "init":
            cls, _, twist = rest.partition(":")
            p = list(OBJECTS[cls]().suggested_init())
            if twist == "nan" and p:
                p[len(p) // 2] = math.nan
            elif twist == "inf" and p:
                p[0] = math.inf
            elif twist == "long":
                p.append(1.0)
            elif twist == "short":
                p = p[:-1]
            return p
        return OBJECTS[name]()


RECIPES = _Recipes()
MODEL = Recipe("HistFactoryModel")

# ---------------------------------------------------------------- documents made by the module

class Chain:
    """Report documents that one function makes and the next reads: built once, in the
    process that draws, by sound calls of the installed module."""

    def __init__(self):
        self._docs = None

    def __getitem__(self, key):
        if self._docs is None:
            self._docs = self._build()
        return self._docs[key]

    @staticmethod
    def _build():
        import korvalis._core as k
        d = {}
        d["campaign"] = k.measurement_combine_calibration_campaign_json(COMBINATION, SCENARIOS, n_toys=4, seeds=[1, 2])
        d["summary"] = k.measurement_combine_calibration_campaign_summary_json(d["campaign"])
        d["brief"] = k.measurement_combine_calibration_campaign_brief_json([("b", d["summary"]), ("a", d["summary"])])
        d["family"] = k.measurement_combine_calibration_campaign_family_report_json([("f", d["brief"]), ("g", d["brief"])])
        d["matrix"] = k.measurement_combine_calibration_campaign_family_matrix_json(d["family"])
        d["portfolio"] = k.measurement_combine_calibration_campaign_portfolio_json([("p", d["matrix"]), ("q", d["matrix"])])
        d["stability"] = k.measurement_combine_calibration_campaign_portfolio_stability_json(
            [("r1", d["portfolio"]), ("r2", d["portfolio"])])
        d["parity_study"] = k.measurement_combine_solver_parity_scenario_study_json(COMBINATION, SCENARIOS)
        d["parity_study_digest"] = k.measurement_combine_solver_parity_scenario_study_summary_json(d["parity_study"])
        d["parity_campaign"] = k.measurement_combine_solver_parity_calibration_campaign_json(
            COMBINATION, SCENARIOS, n_toys=4, seeds=[1])
        d["parity_campaign_digest"] = k.measurement_combine_solver_parity_calibration_campaign_summary_json(
            d["parity_campaign"])
        d["beta_binomial_report"] = k.beta_binomial_design_report_json(BB_DESIGN, BB_OBSERVED, BB_CAMPAIGN)
        d["normal_normal_report"] = k.normal_normal_design_report_json(NN_DESIGN, NN_OBSERVED, NN_CAMPAIGN)
        with open(os.path.join(FILES, "yields.arrows"), "rb") as f:
            d["arrow_ipc"] = f.read()
        with open(ROOT_FILE, "rb") as f:
            d["root_bytes"] = f.read()
        with open(HS3_FILE) as f:
            d["hs3"] = f.read()
        patchset = json.loads(PATCHSET)
        # the digest a patch set carries: SHA-256 of the workspace's JSON, keys sorted
        text = json.dumps(json.loads(WORKSPACE), sort_keys=True, ensure_ascii=False)
        patchset["metadata"]["digests"]["sha256"] = hashlib.sha256(text.encode()).hexdigest()
        d["patchset"] = json.dumps(patchset)
        d["xpt_file"] = os.path.join(FILES, "sound.xpt")
        k.write_xpt(d["xpt_file"], [XPT_DATASET])
        d["study_lhs"] = k.measurement_combine_scenario_study_json(COMBINATION, SCENARIOS, solver="numerical-paper")
        d["study_rhs"] = k.measurement_combine_scenario_study_json(COMBINATION, SCENARIOS, solver="analytic-perturbative")
        d["campaign_lhs"] = k.measurement_combine_calibration_campaign_json(
            COMBINATION, SCENARIOS, n_toys=4, seeds=[1], solver="numerical-paper")
        d["campaign_rhs"] = k.measurement_combine_calibration_campaign_json(
            COMBINATION, SCENARIOS, n_toys=4, seeds=[1], solver="analytic-perturbative")
        return d


ROOT_FILE = os.path.join(FILES, "output", "ch.root")
XML_FILE = os.path.join(FILES, "combination.xml")
HS3_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cpp", "data", "hs3",
                        "handwritten.hs3.json")
CHAIN = Chain()


class Made:
    """A sound value that is a document of CHAIN (or a list of labelled ones)."""
    __slots__ = ("key", "labelled")

    def __init__(self, key, labelled=False):
        self.key, self.labelled = key, labelled

    def value(self):
        doc = CHAIN[self.key]
        return [("a", doc), ("b", doc)] if self.labelled else doc


# ---------------------------------------------------------------- sound values

# Sizes of work: small so a sound call ends in milliseconds.
SOUND_SIZES = {
    "n_toys": 4, "n_samples": 10, "n_warmup": 10, "n_chains": 2, "n_bootstrap": 4, "n_sim": 10,
    "n_burn": 5, "n_iter": 5, "imp_n_samples": 10, "imp_n_iter": 2, "n_customers": 60, "n_jackknife": 4,
    "n_per_level": 500, "max_levels": 3, "max_iter": 30, "max_outer_iter": 5, "max_steps": 2000,
    "its_max_iter": 3, "its_max_individual_iter": 5, "max_treedepth": 4, "max_leapfrog": 16,
    "n_scenarios": 1000, "chunk_size": 0, "t_max": 10, "steps": 2, "n_bins": 3,
}

# Parameters that bound iterations: the call may legitimately run up to the bound, so their
# hostile draws leave out large positive counts (a huge bound with a tolerance never met is a
# long run by request, not a fault: the interrupt table covers those).
ITERATION_BOUNDS = {
    "max_iter", "max_steps", "max_outer_iter", "max_inner_iter", "its_max_iter", "its_max_individual_iter",
    "imp_n_iter", "max_retries", "max_treedepth", "max_leapfrog", "max_levels", "max_step_halvings",
    "n_iter", "n_burn", "n_warmup", "min_micro_steps", "n_scenarios", "n_per_level", "t_max", "n_toys",
    "n_samples", "n_bootstrap", "n_sim", "n_jackknife", "imp_n_samples", "n_customers", "steps",
}

BY_NAME = {
    "times": TIMES, "events": EVENTS, "groups": GROUPS, "y": Y, "x": X, "ys": Y, "obs": Y,
    "data": None, "model": MODEL, "models_or_model": [MODEL, MODEL], "posterior": Recipe("Posterior"),
    "params": Recipe("init:HistFactoryModel"), "theta": PK_THETA, "z": [0.1, -0.2, 0.3],
    "json_str": WORKSPACE, "workspace_json": WORKSPACE, "workspace_json_1": WORKSPACE,
    "workspace_json_2": WORKSPACE.replace('"ch"', '"ch2"'), "patchset_json": PATCHSET,
    "spec_json": COMBINATION, "scenario_study_json": SCENARIOS,
    "signal": [5.0, 10.0], "bkg": [50.0, 60.0], "bkg_uncertainty": [5.0, 6.0], "bkg_up": [55.0, 66.0],
    "bkg_down": [45.0, 54.0],
    "xml_path": PATHS[0], "root_path": PATHS[0], "hist_path": "h", "root_bytes": b"root\x00" + bytes(200), "path": os.path.join(FILES, "out.xpt"),
    "manifest_path": os.path.join(FILES, "manifest.json"),
    "yields_path": os.path.join(FILES, "yields.parquet"), "modifiers_path": os.path.join(FILES, "yields.parquet"),
    "a": [[-0.5, 0.1], [0.0, -0.2]], "b": [[0.05, 0.0], [0.0, 0.05]], "y0": [1.0, 0.5], "y_history": [1.0, 0.5],
    "t0": 0.0, "t1": 2.0, "dt": 0.1, "tau": 0.5, "a_params": [[[-0.5, 0.1], [0.0, -0.2]]],
    "rhs": "rhs", "seed": 42, "seeds": [1, 2],
    "subject_idx": SUBJECT, "n_subjects": 4, "doses": [100.0], "dose": 100.0, "theta_init": PK_THETA,
    "omega_init": [0.3, 0.3, 0.3], "omega": [0.3, 0.3, 0.3], "omega_matrix": OMEGA3,
    "eta": [[0.0, 0.0, 0.0]] * 4, "sigma": 0.1,
    "conc": [0.5, 1.0, 2.0], "e0": 1.0, "emax": 10.0, "ec50": 2.0, "gamma": 1.5,
    "kin": 1.0, "kout": 0.5, "max_effect": 0.8, "c50": 1.0, "idr_type": "inhibit_production",
    "conc_times": [0.0, 1.0, 2.0, 4.0], "conc_values": [0.0, 2.0, 1.5, 0.5],
    "output_times": [0.5, 1.0, 3.0], "obs_times": [0.5, 1.0, 3.0], "obs_values": [1.0, 0.9, 0.8],
    "target_cause": 1, "p": 2,
    "model_type": "1cpt_oral", "dose_times": [0.0], "dose_amounts": [100.0], "dose_routes": ["oral"],
    "entity_ids": SUBJECT, "time_ids": [0, 1] * 4, "cluster_ids": SUBJECT, "treat": BINARY,
    "post": [0, 1] * 4, "relative_time": [-1, 0] * 4, "min_lag": -1, "max_lag": 0, "reference_period": -1,
    "x_exog": [1.0] * N, "k_exog": 1, "x_endog": [r[0] for r in X], "k_endog": 1,
    "propensity": [0.4, 0.6] * 4, "mu1": Y, "mu0": [v - 0.2 for v in Y],
    "y_treated": Y[:4], "y_control": Y[4:], "gammas": [1.0, 1.5, 2.0],
    "csv_text": "ID,TIME,DV,AMT,EVID,MDV\n1,0,0,100,1,1\n1,1,2.5,0,0,0\n",
    "dataset": {"name": "D", "label": "", "variables": [], "data": []},
    "datasets": [{"name": "D", "label": "L", "variables": [{"name": "X", "label": "", "type": "num"}],
                  "data": [[1.0], [2.0]]}],
    "covariates": X, "covariate_names": ["a", "b"], "names": ["a", "b"], "treated": BINARY,
    "period_boundaries": [2.0, 4.0, 8.0],
    "ipc_bytes": b"not arrow", "estimates": [0.1, 0.3, 0.2], "standard_errors": [0.1, 0.2, 0.15],
    "triangle": [[100.0, 150.0, 170.0], [110.0, 160.0], [120.0]],
    "spend": [1.0, 0.0, 2.0, 0.5], "decay": 0.5, "ec": 1.0, "slope": 2.0,
    "spec": FAULT_TREE, "n_scenarios": 1000, "fit_result": Recipe("FitResult"),
    "observed_json": BB_OBSERVED, "campaign_json": "{}",
    "test_values": [1.0, 1.1, 0.9, 1.05, 0.95, 1.0], "ref_values": [1.0, 1.0, 0.95, 1.1, 0.9, 1.02],
    "n_total": 24,
    "priors": [(1.0, 1.0)], "control_outcomes": Y[:4], "control_covariates": Y[4:],
    "variant_outcomes": [v + 0.1 for v in Y[:4]], "variant_covariates": Y[4:],
    "artifact_json": "{}", "kind": "pulls", "mu_values": [0.0, 1.0], "scan": [0.0, 1.0, 2.0],
    "poi_test": 1.0, "mu_test": 1.0, "channel": "ch", "sample": "sig", "nominal": [5.0, 10.0, 3.0],
    "observed_main": [53.0, 66.0, 42.0], "mode": "fast", "threads": 0, "param_idx": 0, "value": 1.0,
    "name": "mu", "center": 1.0, "width": 1.0, "binned": Recipe("HistFactoryModel"),
    "unbinned": Recipe("UnbinnedModel"), "successes": [3, 5, 2], "trials": [10, 12, 9],
    "conversion_rates": [0.3, 0.4, 0.2], "sample_sizes": [10, 12, 9], "buckets": [[1, 10.0], [2, 5.0]],
    "window_days": 7.0, "observed_count": 12.0, "return_period": 10.0, "f": [[1.0]], "q": [[0.1]],
    "h": [[1.0]], "r": [[0.5]], "m0": [0.0], "p0": [[1.0]], "lambda_": 0.3,
    "time_lower": INTERVAL[0], "time_upper": INTERVAL[1], "censor_type": INTERVAL[2],
    "exceedances": Y, "n_levels": 3, "group_idx": SUBJECT, "pk_model": "1cpt_oral",
    "measurements_table": [{"name": "a", "value": 1.0}, {"name": "b", "value": 1.4}],
    "stat_covariance_table": [[0.04, 0.0], [0.0, 0.09]],
    "lhs_report_json": "{}", "rhs_report_json": "{}", "report_json": "{}", "digest_json": "{}",
    "summary_json": "{}", "brief_json": "{}", "matrix_json": "{}", "labeled_summary_jsons": [("a", "{}")],
    "labeled_brief_jsons": [("a", "{}")], "labeled_matrix_jsons": [("a", "{}")],
    "labeled_portfolio_jsons": [("a", "{}")], "covariate_names_": None, "horizon": 4.0,
    "observation_end": 6.0,
}

OLS = {"x": X, "y": Y}
# 4 entities over 4 periods, events at periods 1 and 2 for two of them (staggered, so the
# event-time dummies are not collinear with the period effects)
_EV = [1, 2, 99, 99]
EVENT_STUDY = {
    "y": [0.3 * e + 0.1 * t + (0.5 if 0 <= t - _EV[e] <= 1 else 0.0) + 0.01 * ((e * 7 + t * 3) % 5)
          for e in range(4) for t in range(4)],
    "entity_ids": [e for e in range(4) for _ in range(4)], "time_ids": [t for _ in range(4) for t in range(4)],
    "relative_time": [t - _EV[e] for e in range(4) for t in range(4)],
    "min_lag": -1, "max_lag": 1, "reference_period": -1, "cluster_ids": [e for e in range(4) for _ in range(4)]}
XPT_DATASET = {"name": "ADPC", "label": "PK", "variables": [
    {"name": "USUBJID", "label": "", "var_type": "character", "length": 16, "format": ""},
    {"name": "AVAL", "label": "", "var_type": "numeric", "length": 8, "format": ""},
    {"name": "ATPT", "label": "", "var_type": "numeric", "length": 8, "format": ""}],
    "data": [["S1", 0.0, 0.0], ["S1", 2.5, 1.0], ["S2", 3.0, 1.0]]}
ROWS_Y = [[v] for v in Y]
# 8 subjects of the oral one-compartment model at theta (2, 20, 1.3), between-subject sds
# (0.25, 0.2, 0.25), 10 % proportional error, each sampled at 4 times: enough subjects that a
# resample of them refits in a few SAEM iterations (the 4-subject world above keeps 1 of 4).
BOOT_Y = [3.74, 5.11, 1.91, 0.29, 4.55, 4.75, 3.06, 1.5, 2.68, 4.98, 3.41, 2.12, 1.85, 3.56, 2.73, 1.01,
          1.58, 3.52, 2.94, 1.77, 4.26, 5.23, 2.96, 0.88, 2.87, 5.63, 3.74, 1.82, 2.14, 4.02, 2.56, 1.06]
BOOTSTRAP_NLME = {"times": [0.5, 2.0, 6.0, 12.0] * 8, "y": BOOT_Y, "subject_idx": [i for i in range(8) for _ in range(4)],
                  "n_subjects": 8, "theta": [2.0, 20.0, 1.3], "omega": [0.25, 0.2, 0.25], "n_bootstrap": 8}
FOR_TARGET = {
    "bootstrap_nlme": BOOTSTRAP_NLME,
    "kalman_filter": {"model": Recipe("KalmanModel"), "ys": ROWS_Y},
    "kalman_smooth": {"model": Recipe("KalmanModel"), "ys": ROWS_Y},
    "kalman_em": {"model": Recipe("KalmanModel"), "ys": ROWS_Y},
    "kalman_forecast": {"model": Recipe("KalmanModel"), "ys": ROWS_Y},
    "ads_hill": {"x": 1.0},
    "ode_pk_solve": {"model_type": "transit_1cpt", "params": [1, 2.0, 3.0, 20.0], "dose_routes": ["iv"]},
    "ode_pk_nll_py": {"model_type": "transit_1cpt", "params": [1, 2.0, 3.0, 20.0], "dose_routes": ["iv"]},
    "event_study": EVENT_STUDY,
    "from_parquet": {"path": os.path.join(FILES, "yields.parquet")},
    "from_arrow_ipc": {"ipc_bytes": Made("arrow_ipc")},
    "read_xpt": {"path": Made("xpt_file")},
    "ads_cure_adjust": {"control_covariates": [[v] for v in Y[4:]], "variant_covariates": [[v] for v in Y[4:]]},
    "emax_nll": {"obs": [1.0, 2.0, 3.0]},
    "sigmoid_emax_nll": {"obs": [1.0, 2.0, 3.0]},
    "DelayCorrectionModel.fit_from_lag_buckets": {"buckets": [(1.0, 10), (2.0, 5), (3.0, 2)]},
    "GevModel.__init__": {"data": Y},
    "write_xpt": {"datasets": [XPT_DATASET]},
    "xpt_to_nonmem": {"dataset": XPT_DATASET},
    "sample": {"model": Recipe("StdNormalModel")},
    "sample_walnuts": {"model": Recipe("StdNormalModel")},
    "sample_mams": {"model": Recipe("StdNormalModel"), "n_warmup": 10},
    "map_fit": {"posterior": Recipe("Posterior")},
    "map_estimate": {"model": Recipe("OneCompartmentOralPkModel"), "priors": [(2.0, 1.0), (15.0, 5.0), (1.0, 1.0)]},
    "lsoda_callback": {"rhs": Recipe("rhs")},
    "forward_sensitivity_solve_callback": {"rhs": Recipe("rhs_p"), "params": [0.5]},
    "forward_sensitivity_solve": {"params": [1.0]},
    "kalman_simulate": {"model": Recipe("KalmanModel")},
    "fit_toys": {"params": Recipe("init:HistFactoryModel")},
    "poisson_toys": {"params": Recipe("init:HistFactoryModel")},
    "asimov_data": {"params": Recipe("init:HistFactoryModel")},
    "profile_ci_py": {"model": MODEL, "fit_result": Recipe("FitResult")},
    "fine_gray_fit": {"x": [r[0] for r in X], "p": 1},
    "panel_fe": {"x": [r[0] for r in X], "p": 1},
    "iv_2sls": {"z": [r[1] for r in X], "m": 1},
    "churn_risk_model": {"names": ["a", "b"]},
    # fewer resamples than 10 leave fewer than two fits of 8 rows that converge (an error); with
    # 10 the intervals are NaN, as most resamples of 8 rows are separated
    "churn_bootstrap_hr": {"names": ["a", "b"], "n_bootstrap": 10},
    "churn_uplift": {"covariates": X},
    "scm": {"covariates": [[1.0] * N], "covariate_names": ["wt"]},
    "read_root_histogram": {"root_path": ROOT_FILE},
    "_read_root_histogram_bytes": {"root_bytes": Made("root_bytes")},
    "from_histfactory": {"xml_path": XML_FILE},
    "histfactory_bin_edges_by_channel": {"xml_path": XML_FILE},
    "HistFactoryModel.from_xml": {"xml_path": XML_FILE},
    "HistFactoryModel.from_hs3": {"json_str": Made("hs3")},
    "apply_patchset": {"patchset_json": Made("patchset")},
    "measurement_combine_build_spec_json": {
        "measurements_table": MEASUREMENTS_TABLE, "stat_covariance_table": COVARIANCE_TABLE,
        "systematics_table": SYSTEMATICS_TABLE, "correlations_table": CORRELATIONS_TABLE},
    "from_parquet_with_modifiers": {"modifiers_path": os.path.join(FILES, "modifiers.parquet")},
    "render_viz": {"artifact_json": PULLS_ARTIFACT},
    "beta_binomial_design_analyze_json": {"spec_json": BB_DESIGN, "observed_json": BB_OBSERVED},
    "beta_binomial_design_operating_characteristics_json": {"spec_json": BB_DESIGN},
    "beta_binomial_design_posterior_predictive_json": {"spec_json": BB_DESIGN, "observed_json": BB_OBSERVED},
    "beta_binomial_design_prior_sensitivity_json": {"spec_json": BB_DESIGN, "observed_json": BB_OBSERVED, "campaign_json": BB_CAMPAIGN},
    "beta_binomial_design_report_markdown": {"report_json": Made("beta_binomial_report")},
    "beta_binomial_design_report_json": {"spec_json": BB_DESIGN, "observed_json": BB_OBSERVED, "campaign_json": BB_CAMPAIGN},
    "normal_normal_design_analyze_json": {"spec_json": NN_DESIGN, "observed_json": NN_OBSERVED},
    "normal_normal_design_operating_characteristics_json": {"spec_json": NN_DESIGN},
    "normal_normal_design_posterior_predictive_json": {"spec_json": NN_DESIGN, "observed_json": NN_OBSERVED},
    "normal_normal_design_prior_sensitivity_json": {"spec_json": NN_DESIGN, "observed_json": NN_OBSERVED, "campaign_json": NN_CAMPAIGN},
    "normal_normal_design_report_markdown": {"report_json": Made("normal_normal_report")},
    "normal_normal_design_report_json": {"spec_json": NN_DESIGN, "observed_json": NN_OBSERVED, "campaign_json": NN_CAMPAIGN},
    "simulate_trial": {"n_subjects": 3, "omega": [0.1, 0.1, 0.1], "sigma": 0.1},
    "GaussianMeanModel.__init__": {"sigma": 1.0},
    "EightSchoolsModel.__init__": {"y": [28.0, 8.0, -3.0], "sigma": [15.0, 10.0, 16.0]},
    "LogisticRegressionModel.__init__": {"y": BINARY},
    "PoissonRegressionModel.__init__": {"y": COUNTS},
    "NegativeBinomialRegressionModel.__init__": {"y": COUNTS},
    "OrderedLogitModel.__init__": {"y": [0, 1, 2, 1, 0, 2, 1, 0]},
    "OrderedProbitModel.__init__": {"y": [0, 1, 2, 1, 0, 2, 1, 0]},
    "ComposedGlmModel.logistic_regression": {"y": BINARY},
    "ComposedGlmModel.poisson_regression": {"y": COUNTS},
    "LmmMarginalModel.__init__": {"n_groups": 4},
    "OneCompartmentOralPkNlmeModel.__init__": {"y": PK_Y},
    "HybridModel.from_models": {"binned": Recipe("HistFactoryModel"), "unbinned": Recipe("UnbinnedModel")},
    "BetaBinomialModel.__init__": {"alpha": 2.0, "beta": 3.0},
    "BetaBinomialModel.predictive_mean": {"trials": 10},
    "BetaBinomialModel.predictive_variance": {"trials": 10},
    "BetaBinomialModel.posterior": {"successes": 3, "trials": 10},
    "DelayCorrectionModel.__init__": {"lambda_se": 0.05},
    "GevModel.return_level": {"params": [0.0, 1.0, 0.1]},
    "GpdModel.quantile": {"params": [1.0, 0.1], "p": 0.9},
    "MaximumLikelihoodEstimator.fit_toys": {"params": Recipe("init:HistFactoryModel")},
    "MaximumLikelihoodEstimator.fit_batch": {"models_or_model": [MODEL, MODEL]},
    "Posterior.__init__": {"model": MODEL},
    "Posterior.set_prior_normal": {"name": "mu"},
    "Posterior.set_prior_flat": {"name": "mu"},
    "UnbinnedModel.from_config": {"path": os.path.join(FILES, "spec.yaml")},
    "UnbinnedModel.with_fixed_param": {"param_idx": 0, "value": 1.0},
    "HybridModel.with_fixed_param": {"param_idx": 0, "value": 1.0},
    "upper_limit": {"hi": 5.0},
    "ols_fit": OLS,
}
for _cls in OBJECTS:
    for _m in ("nll", "grad_nll", "expected_data", "predict", "expected_main_by_channel_sample"):
        FOR_TARGET.setdefault("%s.%s" % (_cls, _m), {})["params"] = Recipe("init:" + _cls)
    for _m in ("logpdf", "grad", "to_unconstrained"):
        FOR_TARGET.setdefault("%s.%s" % (_cls, _m), {})["theta"] = Recipe("init:" + _cls)
    for _m in ("to_constrained", "logpdf_unconstrained", "grad_unconstrained"):
        FOR_TARGET.setdefault("%s.%s" % (_cls, _m), {})["z"] = Recipe("init:" + _cls)
    if _cls.endswith("PkModel"):
        FOR_TARGET.setdefault(_cls + ".__init__", {})["y"] = PK_Y


def _rhs():
    return lambda t, y: [-0.5 * v for v in y]


def _rhs_p():
    return lambda t, y, p: [-p[0] * v for v in y]


OBJECTS["rhs"] = _rhs
OBJECTS["rhs_p"] = _rhs_p

# ---------------------------------------------------------------- hostile families

NAN, INF = math.nan, math.inf
FLOATS = [NAN, INF, -INF, -0.0, 0.0, 1e308, -1e308, 5e-324, 1e20, -1.0, 2.0 ** 64, 1e-300]
INTS = [0, -1, 2 ** 31, 2 ** 32, 2 ** 62, 2 ** 64 - 1, 2 ** 64, -2 ** 63, 2 ** 31 - 1]
SMALL_INTS = [0, -1, -2 ** 63, 2 ** 64, 1]  # iteration bounds: no long runs by request
# Counts of work that no machine can hold the results of, nor finish: each iteration bound is
# also called with these one at a time (hostile_draw.huge_bound_calls), where running until the
# wall clock stops the call is a long run by request, and every other ending is judged as usual.
HUGE_BOUNDS = [2 ** 31, 2 ** 62, 2 ** 64 - 1]
WRONG_TYPES = [None, "x", [], {}, Opaque(), b"\x00", 1j, True]
STRINGS = ["", "\x00", "a\x00b", "\udcff", "x" * 5000, "{", "[]", "null", "1e999", "\n", "NaN", 7, None,
           b"bytes"]
CALLABLES = [Recipe("raise"), Recipe("returns_none"), Recipe("returns_nan"), Recipe("returns_short"), 1.0, None]


def _raise(*a):
    raise ValueError("callback refused")


OBJECTS["raise"] = lambda: _raise
OBJECTS["returns_none"] = lambda: (lambda *a: None)
OBJECTS["returns_nan"] = lambda: (lambda t, y, *a: [math.nan] * len(y))
OBJECTS["returns_short"] = lambda: (lambda *a: [])

# the kinds of object a model argument might be swapped for
OTHER_OBJECTS = [Recipe("StdNormalModel"), Recipe("KalmanModel"), Recipe("FitResult"), Recipe("CoxPhModel"),
                 Recipe("init:StdNormalModel:nan"), Recipe("init:HistFactoryModel:long")]


_MC = "measurement_combine_"
for _name, _param, _made in [
    ("calibration_campaign_summary_json", "report_json", Made("campaign")),
    ("calibration_campaign_summary_markdown", "summary_json", Made("summary")),
    ("calibration_campaign_brief_json", "labeled_summary_jsons", Made("summary", True)),
    ("calibration_campaign_brief_markdown", "brief_json", Made("brief")),
    ("calibration_campaign_family_report_json", "labeled_brief_jsons", Made("brief", True)),
    ("calibration_campaign_family_report_markdown", "report_json", Made("family")),
    ("calibration_campaign_family_matrix_json", "report_json", Made("family")),
    ("calibration_campaign_family_matrix_markdown", "matrix_json", Made("matrix")),
    ("calibration_campaign_portfolio_json", "labeled_matrix_jsons", Made("matrix", True)),
    ("calibration_campaign_portfolio_markdown", "report_json", Made("portfolio")),
    ("calibration_campaign_portfolio_stability_json", "labeled_portfolio_jsons", Made("portfolio", True)),
    ("calibration_campaign_portfolio_stability_markdown", "report_json", Made("stability")),
    ("solver_parity_scenario_study_markdown", "report_json", Made("parity_study")),
    ("solver_parity_scenario_study_summary_json", "report_json", Made("parity_study")),
    ("solver_parity_scenario_study_summary_markdown", "digest_json", Made("parity_study_digest")),
    ("solver_parity_calibration_campaign_markdown", "report_json", Made("parity_campaign")),
    ("solver_parity_calibration_campaign_summary_json", "report_json", Made("parity_campaign")),
    ("solver_parity_calibration_campaign_summary_markdown", "digest_json", Made("parity_campaign_digest")),
    ("solver_parity_scenario_study_reports_json", "lhs_report_json", Made("study_lhs")),
    ("solver_parity_scenario_study_reports_json", "rhs_report_json", Made("study_rhs")),
    ("solver_parity_calibration_campaign_reports_json", "lhs_report_json", Made("campaign_lhs")),
    ("solver_parity_calibration_campaign_reports_json", "rhs_report_json", Made("campaign_rhs")),
]:
    FOR_TARGET.setdefault(_MC + _name, {})[_param] = _made
