#include "ode/adaptive/lsoda.hpp"

#include <cvode/cvode.h>
#include <nvector/nvector_serial.h>
#include <sundials/sundials_context.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunnonlinsol/sunnonlinsol_fixedpoint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ode/adaptive/integrate.hpp"
#include "ode/adaptive/serial_vector_ops.hpp"
#include "ode/adaptive/solver_steps.hpp"
#include "ode/adaptive/sundials_dense_solver.hpp"
#include "platform/background.hpp"
#include "platform/cancel.hpp"
#include "platform/number_text.hpp"

namespace kr::ode::adaptive {

namespace {

// The stiff method refactors its iteration matrix I - gamma J when gamma has moved by more
// than this fraction since the last factorisation (CVODE's default 0.3), and at least every
// kSetupEvery steps (default 20). Its Newton iteration scales the correction by the ratio of
// the gammas, so an old factorisation still contracts the stiff components by
// |1 - r| / (1 + r) <= 1/3 for a ratio r within 1 +- 0.5; a factorisation of n states costs
// n/3 solves with it, 300 at 1000 states.
// Below kFewerSetupsFrom states a factorisation costs a few solves and CVODE's defaults
// stay (on the small standard problems fewer setups moved the final states by several
// tolerances).
constexpr std::size_t kFewerSetupsFrom = 100;
constexpr double kGammaDriftPerSetup = 0.5;
constexpr long kSetupEvery = 50;
// There, too, an accepted step is kept unless the next may be at least this many times longer
// (CVODE's default 1.5): each growth moves gamma past the drift that refactors, and growing
// only by doubling or more saves factorisations (300 states 30 -> 23, 1000 states 31 -> 27).
constexpr double kGrowStepFrom = 2.0;
// Steps between two stiffness checks, and the fewest steps in a mode before it may be left.
constexpr std::uint64_t kCheckEvery = 10;
constexpr int kMinStepsInMode = 20;
// Non-stiff to stiff: the Adams step h times the spectral-radius estimate rho is near the
// edge of the method's stability region for its order q (the region's extent along the
// negative axis, as tabulated for LSODA, times a margin), or the corrector keeps failing.
constexpr double kAdamsStability[13] = {0.5,  0.5,  0.575, 0.55, 0.45, 0.35, 0.25,
                                        0.2,  0.15, 0.1,   0.075, 0.05, 0.025};
constexpr double kStabilityMargin = 0.4;
constexpr int kStiffChecksInRow = 2;
// From kFewerSetupsFrom states, Adams held at the stability limit goes on for n / kWaitPerState
// more steps before BDF takes over, unless its corrector is failing. BDF restarts at order 1
// with a step far below the Adams step and spends a factorisation each time it doubles it;
// the wait's two or three right-hand sides a step, of about n^2 products each, cost about one
// factorisation of n^3 / 3, less than a restart spends, and no more however stiff the problem
// (renting until the rent is about the price of buying). Meanwhile the fast modes decay, Adams
// lowers its order to widen its stability region, and BDF starts from a longer step: dense
// stiff systems of 150, 300, 600 and 1000 states took 20, 20, 18 and 20 factorisations instead
// of 31, 21, 24 and 23 (at 300 and 1000 states in fewer steps than scipy's LSODA takes). The
// wait is at most kMostWaitSteps: at 16384 states n / 7 steps of a callback's right-hand side
// were seconds before the stiff method started.
constexpr std::size_t kWaitPerState = 7;
constexpr std::uint64_t kMostWaitSteps = 100;
// An Adams step held flat between two checks within this fraction of the edge is also taken
// as held by stability: at high orders the fixed-point corrector stops converging just inside
// the edge, and the step then stays at that limit without crossing it.
constexpr double kFlatNearEdge = 0.8;
constexpr long kMaxConvFailsPerCheck = 3;
// A switch to BDF is kept only when, after kTrialSteps steps, its step is no smaller than the
// longest step Adams could take: the Adams step it replaced, and no more than the edge of the
// stability region at that step's order over the Jacobian's norm (a bound on its spectral
// radius, so a bound that errs towards keeping BDF). Otherwise the problem was not stiff (the
// Adams step was held by accuracy) and the switch is not tried again for a while, twice as
// long each time. BDF restarts at order 1 and reaches only order 3 or 4 in its first steps:
// asking it for three times the Adams step sent the dense stiff systems of 300 and 1000
// states back to Adams twice, for 600 steps held at the stability limit and a dozen
// factorisations each trial; judged against the Adams step alone after 20 steps, they still
// went back once while their fast modes decayed (about 9 factorisations, 70 steps more).
// Longer trials sent the stiff transient of -1e6 back to Adams too late to find its
// stability limit again (at rtol 1e-10 past 10000 steps). Below kFewerSetupsFrom states,
// where a factorisation costs a few solves, the trial is the Adams step alone after
// kMinStepsInMode steps (the bound kept HIRES and the Oregonator in BDF through stretches
// where its error grew to 15 and 60 tolerances).
constexpr double kStiffGain = 1.0;
constexpr int kTrialSteps = 30;
constexpr std::uint64_t kFirstBlock = 200;
// Stiff to non-stiff: the BDF step times the Jacobian norm stays below this.
constexpr double kToNonStiff = 0.1;
// The multistep methods' local error test is run this much tighter than the caller's
// tolerances: their global error otherwise exceeds the tolerance several times over.
constexpr double kTolScale = 0.2;
// Spans shorter than this many units of rounding of |t| are refused (CVODE's stop-time
// test has a fuzz of 100 units of rounding).
constexpr double kTimeResolution = 1e4;
// CVODE's own give-up counts are raised so that only a step below h_min ends a solve.
constexpr int kMaxFailsPerStep = 1000;
// Rows of the Jacobian made or handed to the solver between two looks for a cancel: at 16384
// states all of them are 2 GB, a second and more of work.
constexpr std::size_t kRowsPerPoll = 64;
// Rows of the Jacobian copied to the solver's column-major matrix together.
constexpr std::size_t kRowsTogether = 8;
static_assert(kRowsPerPoll % kRowsTogether == 0, "a look for a cancel falls between blocks of rows");

// What the CVODE callbacks need.
struct Callbacks {
  const OdeSystem* system;
  std::size_t n;
  RowMatrix jac;  // n x n once the stiff method has taken over
  double jac_norm = 0.0;  // infinity norm of the last Jacobian handed to the BDF solver
  std::string last_message;
  std::vector<double> probe;  // 4n work entries of the stiffness probe
};

bool all_finite(const double* v, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Non-finite slopes are a recoverable failure: the solver cuts the step and retries.
int rhs_fn(sunrealtype t, N_Vector y, N_Vector ydot, void* user) {
  auto* cb = static_cast<Callbacks*>(user);
  double* out = N_VGetArrayPointer(ydot);
  cb->system->rhs(t, std::span<const double>(N_VGetArrayPointer(y), cb->n), std::span<double>(out, cb->n));
  return all_finite(out, cb->n) ? 0 : 1;
}

int jac_fn(sunrealtype t, N_Vector y, N_Vector, SUNMatrix jm, void* user, N_Vector, N_Vector, N_Vector) {
  auto* cb = static_cast<Callbacks*>(user);
  const std::size_t n = cb->n;
  cb->system->jacobian(t, std::span<const double>(N_VGetArrayPointer(y), n), cb->jac);
  // The rows go to the column-major matrix kRowsTogether at a time, so that each column
  // receives a run of adjacent entries instead of one entry n apart per row.
  double* data = SM_DATA_D(jm);
  double norm = 0.0;
  for (std::size_t i0 = 0; i0 < n; i0 += kRowsTogether) {
    // A cancel fails the setup for good (a negative return); advance() answers it.
    if (i0 % kRowsPerPoll == 0 && cb->system->stop_requested()) return -1;
    const std::size_t rows = std::min(kRowsTogether, n - i0);
    const double* from[kRowsTogether];
    double sum[kRowsTogether] = {};
    for (std::size_t r = 0; r < rows; ++r) from[r] = cb->jac[i0 + r].data();
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) {
      double* to = data + j * n + i0;
      for (std::size_t r = 0; r < rows; ++r) {
        const double v = from[r][j];
        finite = finite && std::isfinite(v);
        to[r] = v;
        sum[r] += std::abs(v);
      }
    }
    if (!finite) return 1;
    for (std::size_t r = 0; r < rows; ++r) norm = std::fmax(norm, sum[r]);
  }
  cb->jac_norm = norm;
  return 0;
}

void error_handler(int, const char*, const char*, char* message, void* user) {
  static_cast<Callbacks*>(user)->last_message = message;
}

// The SUNDIALS objects of one call, released on every path.
class Engine {
 public:
  Engine(std::size_t n, Callbacks& cb) : n_(n), cb_(cb) {
    SUNContext_Create(nullptr, &ctx_);
    y_ = N_VNew_Serial(static_cast<sunindextype>(n), ctx_);
    work_ = N_VNew_Serial(static_cast<sunindextype>(n), ctx_);
    // One pass for the solver's sums of several vectors (the same sums term by term as the
    // one-pair operations they replace); CVODE's own vectors are clones of y and inherit it.
    if (y_ != nullptr) N_VEnableFusedOps_Serial(y_, SUNTRUE);
    use_vector_lanes(y_);
  }
  ~Engine() {
    if (adams_ != nullptr) CVodeFree(&adams_);
    if (bdf_ != nullptr) CVodeFree(&bdf_);
    if (fixed_point_ != nullptr) SUNNonlinSolFree(fixed_point_);
    if (dense_ls_ != nullptr) SUNLinSolFree(dense_ls_);
    if (matrix_ != nullptr) SUNMatDestroy(matrix_);
    if (work_ != nullptr) N_VDestroy(work_);
    if (atol_ != nullptr) N_VDestroy(atol_);
    if (y_ != nullptr) N_VDestroy(y_);
    if (ctx_ != nullptr) SUNContext_Free(&ctx_);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  bool ready() const { return ctx_ != nullptr && y_ != nullptr && work_ != nullptr; }

  double* y() { return N_VGetArrayPointer(y_); }
  N_Vector y_vector() { return y_; }
  N_Vector work() { return work_; }

  // One absolute tolerance for all states, or one for each.
  bool set_tolerances(void* mem, const OdeOptions& o) {
    if (o.atol_each.empty()) return CVodeSStolerances(mem, kTolScale * o.rtol, kTolScale * o.atol) == CV_SUCCESS;
    if (atol_ == nullptr) atol_ = N_VClone(y_);
    if (atol_ == nullptr) return false;
    double* a = N_VGetArrayPointer(atol_);
    for (std::size_t i = 0; i < n_; ++i) a[i] = kTolScale * o.atol_each[i];
    return CVodeSVtolerances(mem, kTolScale * o.rtol, atol_) == CV_SUCCESS;
  }

  // The memory of the method (Adams or BDF), restarted at (t, y); nullptr when CVODE
  // refused a setting.
  void* start(bool stiff, double t, double t1, double h_init, const OdeOptions& o) {
    void*& mem = stiff ? bdf_ : adams_;
    if (mem == nullptr) {
      mem = CVodeCreate(stiff ? CV_BDF : CV_ADAMS, ctx_);
      if (mem == nullptr || CVodeInit(mem, rhs_fn, t, y_) != CV_SUCCESS) return nullptr;
      bool ok = CVodeSetUserData(mem, &cb_) == CV_SUCCESS &&
                CVodeSetErrHandlerFn(mem, error_handler, &cb_) == CV_SUCCESS &&
                set_tolerances(mem, o) &&
                CVodeSetMaxConvFails(mem, kMaxFailsPerStep) == CV_SUCCESS &&
                CVodeSetMaxErrTestFails(mem, kMaxFailsPerStep) == CV_SUCCESS &&
                CVodeSetMaxHnilWarns(mem, -1) == CV_SUCCESS;
      // h_max wins over h_min when they conflict; a non-positive or NaN h_max is no bound.
      const bool has_max = std::isfinite(o.h_max) && o.h_max > 0.0;
      if (ok && has_max) ok = CVodeSetMaxStep(mem, o.h_max) == CV_SUCCESS;
      if (ok && o.h_min > 0.0 && std::isfinite(o.h_min) && !(has_max && o.h_min > o.h_max)) {
        ok = CVodeSetMinStep(mem, o.h_min) == CV_SUCCESS;
      }
      if (ok && stiff) {
        // The matrix's clearing, copies and I - gamma J, the factorisation and the solves look
        // for a cancel as they go: at 16384 states each matrix operation is 2 GB of memory
        // traffic (the first clear also faults in its pages), and at a few thousand states of
        // a dense Jacobian one factorisation is seconds of work.
        const auto stop = [cb = &cb_] { return cb->system->stop_requested(); };
        matrix_ = SUNDenseMatrix(static_cast<sunindextype>(n_), static_cast<sunindextype>(n_), ctx_);
        dense_ls_ = matrix_ != nullptr && make_cancellable_matrix(matrix_, stop)
                        ? cancellable_dense_solver(y_, matrix_, ctx_, stop)
                        : nullptr;
        ok = dense_ls_ != nullptr && CVodeSetLinearSolver(mem, dense_ls_, matrix_) == CV_SUCCESS &&
             CVodeSetJacFn(mem, jac_fn) == CV_SUCCESS;
        if (ok && n_ >= kFewerSetupsFrom) {
          ok = CVodeSetDeltaGammaMaxLSetup(mem, kGammaDriftPerSetup) == CV_SUCCESS &&
               CVodeSetLSetupFrequency(mem, kSetupEvery) == CV_SUCCESS &&
               CVodeSetEtaFixedStepBounds(mem, 0.0, kGrowStepFrom) == CV_SUCCESS;
        }
      }
      if (ok && !stiff) {
        fixed_point_ = SUNNonlinSol_FixedPoint(y_, 0, ctx_);
        ok = fixed_point_ != nullptr && CVodeSetNonlinearSolver(mem, fixed_point_) == CV_SUCCESS;
      }
      if (!ok) return nullptr;
    } else if (CVodeReInit(mem, t, y_) != CV_SUCCESS) {
      return nullptr;
    }
    if (CVodeSetInitStep(mem, h_init) != CV_SUCCESS || CVodeSetStopTime(mem, t1) != CV_SUCCESS) return nullptr;
    return mem;
  }

 private:
  std::size_t n_;
  Callbacks& cb_;
  SUNContext ctx_ = nullptr;
  N_Vector y_ = nullptr;
  N_Vector work_ = nullptr;
  N_Vector atol_ = nullptr;  // the tolerances of each state, when given
  void* adams_ = nullptr;
  void* bdf_ = nullptr;
  SUNNonlinearSolver fixed_point_ = nullptr;
  SUNLinearSolver dense_ls_ = nullptr;
  SUNMatrix matrix_ = nullptr;
};

// Weighted root-mean-square norm with the solver's weights 1/(rtol |y_i| + atol).
double wrms(const double* v, const double* y, std::size_t n, const OdeOptions& o) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = v[i] / (o.rtol * std::abs(y[i]) + o.atol_at(i));
    sum += s * s;
  }
  return std::sqrt(detail::mean_or_zero(sum, n));
}

// The spectral radius seen by the last Adams step: an unstable or barely stable step
// leaves its local error along the dominant stiff direction, so the difference quotient
// of f along the error estimate measures that eigenvalue. Two evaluations of f.
double radius_along_error(void* mem, Callbacks& cb, double t, const double* y, N_Vector ele, const OdeOptions& o) {
  const std::size_t n = cb.n;
  if (CVodeGetEstLocalErrors(mem, ele) != CV_SUCCESS) return 0.0;
  double* e = N_VGetArrayPointer(ele);
  const double size = wrms(e, y, n, o);
  if (!(size > 0.0) || !std::isfinite(size)) return 0.0;
  cb.probe.resize(4 * n);
  const std::span<double> yp(cb.probe.data(), n), f0(cb.probe.data() + n, n), f1(cb.probe.data() + 2 * n, n),
      d(cb.probe.data() + 3 * n, n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = e[i] / size;  // one tolerance unit along the error
    yp[i] = y[i] + d[i];
  }
  cb.system->rhs(t, std::span<const double>(y, n), f0);
  cb.system->rhs(t, std::span<const double>(yp), f1);
  for (std::size_t i = 0; i < n; ++i) f1[i] -= f0[i];
  const double radius = wrms(f1.data(), y, n, o) / wrms(d.data(), y, n, o);
  return std::isfinite(radius) ? radius : 0.0;
}

kr::Error engine_error(const Callbacks& cb, double t, double t1) {
  std::string text = "lsoda: the integrator could not be set up at t=" + kr::platform::sci_float(t, 6) +
                     " before reaching t1=" + kr::platform::sci_float(t1, 6);
  if (!cb.last_message.empty()) text += " (" + cb.last_message + ")";
  return kr::Error::validation(text);
}

class LsodaIntegrator final : public Integrator {
 public:
  explicit LsodaIntegrator(const OdeOptions& options) : Integrator(options) {}
  // A cancelled solve of many states leaves gigabytes of Jacobian rows and of the stiff
  // method's matrices (its own and CVODE's copy of the last Jacobian; unmapping them took
  // 0.1-0.3 s at 16384 states): freed on a thread of their own, not on the way to the
  // caller's answer. The engine's release touches none of the callbacks.
  ~LsodaIntegrator() override {
    if (kr::platform::cancel::cancelled()) {
      kr::platform::background::release(std::move(cb_.jac), kr::platform::background::kAfterCancel);
      kr::platform::background::release(std::move(engine_), kr::platform::background::kAfterCancel);
    }
  }
  LsodaIntegrator(const LsodaIntegrator&) = delete;
  LsodaIntegrator& operator=(const LsodaIntegrator&) = delete;

  kr::Result<void> advance(double t1) override;

 private:
  std::string_view name() const noexcept override { return "lsoda"; }
  kr::Result<void> on_restart() override;
  kr::Result<void> switch_mode(bool to_stiff, double t, double t1);

  Callbacks cb_{};
  std::unique_ptr<Engine> engine_;
  void* mem_ = nullptr;  // the memory of the method in use; nullptr until the first step after a restart
  bool stiff_ = false;
  // Counters of the method in use, cleared at every switch.
  struct InMode {
    int steps = 0;
    int stiff_checks = 0;
    std::uint64_t stiff_since = 0;  // the step of the first of those checks
    int nonstiff_checks = 0;
    long conv_fails_at_check = 0;
    double h_last_check = 0.0;  // the Adams step at the previous check
  };
  // The stiffness switch, counted in accepted steps since the restart.
  struct Switching {
    std::uint64_t steps = 0;
    double h_adams = 0.0;  // the Adams step and its order when the last switch to BDF was made
    int q_adams = 1;
    bool trial = false;    // that switch is not yet confirmed by a larger BDF step
    std::uint64_t blocked_until = 0;
    std::uint64_t block = kFirstBlock;
    std::uint64_t next_check = 0;
  };
  InMode mode_{};
  Switching sw_{};
};

kr::Result<void> LsodaIntegrator::on_restart() {
  mem_ = nullptr;
  if (n_ == 0) return {};
  // A right-hand side that is not finite at the start cannot be integrated at all.
  std::vector<double> f0(n_, 0.0);
  system_->rhs(t_, y_, f0);
  if (!all_finite(f0.data(), n_)) {
    return kr::core::fail(kr::Error::validation("lsoda: right-hand side is not finite at t0=" +
                                                kr::platform::sci_float(t_, 6)));
  }
  if (engine_ == nullptr || cb_.n != n_) {
    engine_.reset();
    // The Jacobian's rows are made when the stiff method first takes over (switch_mode): made
    // here, n rows of n zeros (2 GB at 16384 states, a second to fault in, where no look for
    // Ctrl-C falls) were most of the cost of a non-stiff solve that never used them.
    cb_ = Callbacks{system_, n_, {}, 0.0, {}, {}};
    engine_ = std::make_unique<Engine>(n_, cb_);
    if (!engine_->ready()) {
      engine_.reset();
      return kr::core::fail(engine_error(cb_, t_, t_));
    }
  }
  cb_.system = system_;
  cb_.jac_norm = 0.0;
  cb_.last_message.clear();
  for (std::size_t i = 0; i < n_; ++i) engine_->y()[i] = y_[i];
  stiff_ = false;
  mode_ = InMode{};
  sw_ = Switching{};
  return {};
}

kr::Result<void> LsodaIntegrator::switch_mode(bool to_stiff, double t, double t1) {
  // The rows the Jacobians of the stiff method are written to, made at its first use, here
  // and not inside the solver's callbacks: a state too long for them ends in std::bad_alloc,
  // which the caller names. Made a block at a time, looking for a cancel between blocks (the
  // rows made so far are freed off the caller's path, as the destructor frees them).
  if (to_stiff && cb_.jac.size() != n_) {
    if (cb_.jac.size() > n_) cb_.jac.clear();
    cb_.jac.reserve(n_);
    while (cb_.jac.size() < n_) {
      if (cb_.jac.size() % kRowsPerPoll == 0 && system_->stop_requested())
        return kr::core::fail(kr::platform::cancel::cancelled_error());
      cb_.jac.emplace_back(n_, 0.0);
    }
  }
  stiff_ = to_stiff;
  mode_ = InMode{};
  mem_ = engine_->start(stiff_, t, t1, 0.0, options_);
  if (mem_ == nullptr) return kr::core::fail(engine_error(cb_, t, t1));
  return {};
}

kr::Result<void> LsodaIntegrator::advance(double t1) {
  if (auto ok = check_advance(t1); !ok) return ok;
  if (t1 == t_) return {};
  if (n_ == 0) {
    t_ = t1;
    record();
    return {};
  }
  // CVODE treats times within 100 units of rounding of the stop time as the stop time; a
  // span that short against |t| would be "reached" without a step.
  const double span = t1 - t_;
  if (span <= kTimeResolution * std::numeric_limits<double>::epsilon() * std::fmax(std::abs(t_), std::abs(t1))) {
    return kr::core::fail(kr::Error::validation("lsoda: t1 - t0=" + kr::platform::sci_float(span) +
                                                " is below the resolution of times near t0=" +
                                                kr::platform::sci_float(t_, 6)));
  }
  Engine& engine = *engine_;
  const std::size_t n = n_;
  double t = t_;
  if (mem_ == nullptr) {
    const double h_first = options_.h0 > 0.0 ? std::fmin(options_.h0, span) : 0.0;  // 0: CVODE's estimate
    mem_ = engine.start(stiff_, t, t1, h_first, options_);
    if (mem_ == nullptr) return kr::core::fail(engine_error(cb_, t, t1));
  } else if (CVodeSetStopTime(mem_, t1) != CV_SUCCESS) {
    // Carrying on from the last stop: the method keeps its order and history.
    return kr::core::fail(engine_error(cb_, t, t1));
  }

  std::uint64_t taken = 0;  // accepted steps of this call, against max_steps
  while (true) {
    if (taken >= options_.max_steps) {
      return kr::core::fail(detail::exceeded_max_steps("lsoda", options_.max_steps, t, t1));
    }
    if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
    double t_ret = t;
    const int flag = CVode(mem_, t1, engine.y_vector(), &t_ret, CV_ONE_STEP);
    if (flag < 0) {
      // A cancel inside the step (its Jacobian stopped) is no failure of the solve.
      if (kr::platform::cancel::cancelled()) return kr::core::fail(kr::platform::cancel::cancelled_error());
      if (!stiff_) {
        // The non-stiff method could not go on: the stiff one takes over from the last
        // accepted point (the engine's y still holds it).
        CVodeGetCurrentTime(mem_, &t_ret);
        t = t_ret;
        sw_.trial = false;
        if (auto ok = switch_mode(true, t, t1); !ok) return ok;
        continue;
      }
      if (flag == CV_ERR_FAILURE || flag == CV_CONV_FAILURE || flag == CV_TOO_CLOSE ||
          flag == CV_REPTD_RHSFUNC_ERR || flag == CV_UNREC_RHSFUNC_ERR || flag == CV_LSETUP_FAIL ||
          flag == CV_LSOLVE_FAIL) {
        return kr::core::fail(detail::step_below_h_min("lsoda", options_, t, t1));
      }
      return kr::core::fail(kr::Error::computation("lsoda: " + std::string(CVodeGetReturnFlagName(flag)) +
                                                  " at t=" + kr::platform::sci_float(t, 6) +
                                                  " before reaching t1=" + kr::platform::sci_float(t1, 6) +
                                                  (cb_.last_message.empty() ? "" : " (" + cb_.last_message + ")")));
    }
    if (t_ret == t) {
      double h_used = 0.0;
      CVodeGetLastStep(mem_, &h_used);
      return kr::core::fail(detail::step_below_spacing("lsoda", options_, h_used, t, t1));
    }
    ++taken;
    ++sw_.steps;
    ++mode_.steps;
    t = t_ret;
    if (sink_ != nullptr) sink_->push(t, std::span<const double>(engine.y(), n));
    if (flag == CV_TSTOP_RETURN || detail::reached(t, t1)) break;

    if (mode_.steps < kMinStepsInMode || sw_.steps < sw_.next_check) continue;
    sw_.next_check = sw_.steps + kCheckEvery;
    double h = 0.0;
    CVodeGetLastStep(mem_, &h);
    if (!stiff_) {
      if (sw_.steps < sw_.blocked_until) continue;
      long conv_fails = 0;
      CVodeGetNumNonlinSolvConvFails(mem_, &conv_fails);
      const bool failing = conv_fails - mode_.conv_fails_at_check >= kMaxConvFailsPerCheck;
      mode_.conv_fails_at_check = conv_fails;
      int q = 1;
      CVodeGetLastOrder(mem_, &q);
      q = std::clamp(q, 1, 12);
      const double edge = kStabilityMargin * kAdamsStability[q];
      const double rho = radius_along_error(mem_, cb_, t, engine.y(), engine.work(), options_);
      const bool flat = h <= mode_.h_last_check && h * rho > kFlatNearEdge * edge;
      mode_.h_last_check = h;
      mode_.stiff_checks = (failing || h * rho > edge || flat) ? mode_.stiff_checks + 1 : 0;
      if (mode_.stiff_checks == 1) mode_.stiff_since = sw_.steps;
      const bool waited = n < kFewerSetupsFrom ||
                          sw_.steps - mode_.stiff_since >= std::min<std::uint64_t>(n / kWaitPerState, kMostWaitSteps);
      if (mode_.stiff_checks >= kStiffChecksInRow && (failing || waited)) {
        sw_.h_adams = h;
        sw_.q_adams = q;
        sw_.trial = true;
        if (auto ok = switch_mode(true, t, t1); !ok) return ok;
      }
    } else if (sw_.trial) {
      const bool large = n >= kFewerSetupsFrom;
      if (large && mode_.steps < kTrialSteps) continue;
      sw_.trial = false;
      const double h_stable = large && cb_.jac_norm > 0.0 ? kAdamsStability[sw_.q_adams] / cb_.jac_norm : sw_.h_adams;
      if (h < kStiffGain * std::fmin(sw_.h_adams, h_stable)) {
        sw_.blocked_until = sw_.steps + sw_.block;
        sw_.block *= 2;
        if (auto ok = switch_mode(false, t, t1); !ok) return ok;
      }
    } else {
      mode_.nonstiff_checks = h * cb_.jac_norm < kToNonStiff ? mode_.nonstiff_checks + 1 : 0;
      if (mode_.nonstiff_checks >= kStiffChecksInRow) {
        if (auto ok = switch_mode(false, t, t1); !ok) return ok;
      }
    }
  }
  t_ = t;
  for (std::size_t i = 0; i < n; ++i) y_[i] = engine.y()[i];
  return {};
}

}  // namespace

std::unique_ptr<Integrator> make_lsoda_integrator(const OdeOptions& options) {
  return std::make_unique<LsodaIntegrator>(options);
}

kr::Result<ode::fixed::OdeSolution> lsoda(const OdeSystem& system, std::span<const double> y0, double t0, double t1,
                                          const OdeOptions& options) {
  LsodaIntegrator integrator(options);
  return solve_once(integrator, "lsoda", system, y0, t0, t1, options);
}

}  // namespace kr::ode::adaptive
