# Per-look success and futility probabilities of a three-look two-arm z-test design with
# constant boundaries, from rpact. Rerun with `Rscript rpact_power.R > rpact_power.json`
# (Debian r-cran-rpact). The boundaries are those of a normal-normal design with flat
# priors, known sd 1 in both arms, margin 0, success threshold 0.975, futility 0.2 and
# 20, 40, 60 subjects per arm: stop for success when Z >= qnorm(0.975) and for futility
# when Z <= qnorm(0.2) at the first two looks.
suppressMessages(library(rpact))
z_success <- qnorm(0.975)
z_futility <- qnorm(0.2)
make_design <- function(alpha) {
  getDesignGroupSequential(kMax = 3, alpha = alpha, informationRates = c(1, 2, 3) / 3, typeOfDesign = "WT",
                           deltaWT = 0.5, futilityBounds = c(z_futility, z_futility), bindingFutility = TRUE,
                           sided = 1)
}
# Pocock-type constant critical values: the alpha whose constant equals z_success.
alpha <- uniroot(function(a) make_design(a)$criticalValues[1] - z_success, c(0.01, 0.2), tol = 1e-12)$root
design <- make_design(alpha)
stopifnot(max(abs(design$criticalValues - z_success)) < 1e-8)
deltas <- c(0, 0.25, 0.5)
cat("{\n  \"critical_values\": [", paste(sprintf("%.17g", design$criticalValues), collapse = ", "), "],\n")
cat("  \"scenarios\": [\n")
for (i in seq_along(deltas)) {
  p <- getPowerMeans(design, groups = 2, normalApproximation = TRUE, alternative = deltas[i], stDev = 1,
                     maxNumberOfSubjects = 120, allocationRatioPlanned = 1)
  cat(sprintf("    {\"delta\": %.17g, \"success\": [%s], \"futility\": [%s]}%s\n", deltas[i],
              paste(sprintf("%.17g", p$rejectPerStage[, 1]), collapse = ", "),
              paste(sprintf("%.17g", p$futilityPerStage[, 1]), collapse = ", "),
              if (i < length(deltas)) "," else ""))
}
cat("  ]\n}\n")
