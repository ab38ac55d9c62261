# Reference fit of the theophylline data (R's datasets::Theoph) by nlme, stored beside this
# script as theoph_nlme.json for test_nlme_foce.py. Run by hand:
#   Rscript theoph_nlme.R          (Debian: r-base-core, r-cran-nlme)
# One-compartment oral model in (ln CL, ln V, ln ka) with the total dose Dose x Wt, a
# diagonal random-effect covariance on all three, additive residual error, maximum
# likelihood. The random-effect variances start at (0.06, 0.02, 0.4): from nlme's default
# start the fit stops in a poorer optimum (log-likelihood -193.77, the CL variance collapsed
# to 0), whose marginal likelihood by importance sampling is also about 14 log units lower.
library(nlme)
d <- as.data.frame(Theoph)
d$Subject <- as.integer(as.character(d$Subject))
d$DoseTot <- d$Dose * d$Wt
f1 <- function(dose, t, lCl, lV, lKa) {
  ke <- exp(lCl - lV); ka <- exp(lKa)
  dose * ka / exp(lV) / (ka - ke) * (exp(-ke * t) - exp(-ka * t))
}
fit <- nlme(conc ~ f1(DoseTot, Time, lCl, lV, lKa), data = d,
            fixed = lCl + lV + lKa ~ 1, random = pdDiag(diag(c(0.06, 0.02, 0.4)), form = lCl + lV + lKa ~ 1),
            groups = ~ Subject, start = c(lCl = log(3), lV = log(30), lKa = log(1.5)),
            method = "ML", control = nlmeControl(maxIter = 200, msMaxIter = 200, pnlsMaxIter = 50))
fe <- fixef(fit)
se <- sqrt(diag(vcov(fit)))
sds <- as.numeric(VarCorr(fit)[1:3, "StdDev"])
num <- function(x) formatC(x, digits = 17, format = "g")
vec <- function(x) paste0("[", paste(num(x), collapse = ", "), "]")
out <- c("{",
  paste0('  "nlme_version": "', as.character(packageVersion("nlme")), '",'),
  paste0('  "subject": ', vec(d$Subject), ","),
  paste0('  "time": ', vec(d$Time), ","),
  paste0('  "conc": ', vec(d$conc), ","),
  paste0('  "dose_total": ', vec(d$DoseTot), ","),
  paste0('  "ln_theta": ', vec(fe), ","),
  paste0('  "se_ln_theta": ', vec(se), ","),
  paste0('  "omega_sd": ', vec(sds), ","),
  paste0('  "sigma": ', num(fit$sigma), ","),
  paste0('  "loglik": ', num(as.numeric(logLik(fit)))),
  "}")
writeLines(out, "theoph_nlme.json")
print(summary(fit))
