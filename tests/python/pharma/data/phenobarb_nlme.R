# Reference fit of the neonatal phenobarbital data (R's nlme::Phenobarb) by nlme, stored
# beside this script as phenobarb_nlme.json for test_nlme_regimens.py. Run by hand:
#   Rscript phenobarb_nlme.R          (Debian: r-base-core, r-cran-nlme)
# One-compartment IV bolus model in (ln CL, ln V) with every subject's recorded doses
# (ug/kg, so CL and V are per kg of weight) superposed, random effects on both with an
# unstructured covariance, proportional residual error (variance sigma^2 fitted^2), maximum
# likelihood. No covariates: Pinheiro and Bates' model without its weight and Apgar effects.
library(nlme)
d <- as.data.frame(Phenobarb)
d$Subject <- as.integer(as.character(d$Subject))
doses <- d[!is.na(d$dose), c("Subject", "time", "dose")]
obs <- d[!is.na(d$conc), c("Subject", "time", "conc")]
pred <- function(subj, t, lCl, lV) {
  out <- numeric(length(t))
  for (i in seq_along(t)) {
    dd <- doses[doses$Subject == subj[i] & doses$time <= t[i], ]
    cl <- exp(lCl[i]); v <- exp(lV[i])
    out[i] <- sum(dd$dose / v * exp(-cl / v * (t[i] - dd$time)))
  }
  out
}
fit <- nlme(conc ~ pred(Subject, time, lCl, lV), data = obs,
            fixed = lCl + lV ~ 1, random = pdSymm(lCl + lV ~ 1), groups = ~ Subject,
            start = c(lCl = log(0.005), lV = log(1)), weights = varPower(fixed = 1), method = "ML",
            control = nlmeControl(maxIter = 200, msMaxIter = 200, pnlsMaxIter = 50))
fe <- fixef(fit)
sds <- as.numeric(VarCorr(fit)[1:2, "StdDev"])
num <- function(x) formatC(x, digits = 17, format = "g")
vec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
out <- c("{",
  paste0('  "nlme_version": "', as.character(packageVersion("nlme")), '",'),
  paste0('  "ln_theta": ', vec(fe), ","),
  paste0('  "omega_sd": ', vec(sds), ","),
  paste0('  "sigma": ', num(fit$sigma), ","),
  paste0('  "loglik": ', num(as.numeric(logLik(fit)))),
  "}")
writeLines(out, "phenobarb_nlme.json")
print(summary(fit))
