# Gray's K-sample test statistics from R's cmprsk::cuminc (rho = 0), stored as the fixture
# gray_test_cmprsk.json beside this script together with the data sets they came from.
#   Rscript gray_test_cmprsk.R      (Debian: r-base-core, r-cran-cmprsk)
library(cmprsk)

num <- function(x) paste0("[", paste(sprintf("%.17g", x), collapse = ", "), "]")

make <- function(seed, n, n_groups, n_causes, ties) {
  set.seed(seed)
  group <- sample(0:(n_groups - 1), n, replace = TRUE)
  # Cause-specific hazards that differ by group, so the incidences differ.
  rate <- 1 + 0.4 * group
  t <- rexp(n, rate)
  cause <- sample(1:n_causes, n, replace = TRUE, prob = seq(n_causes, 1))
  cens <- rexp(n, 0.5)
  time <- pmin(t, cens)
  status <- ifelse(t <= cens, cause, 0)
  if (ties) time <- ceiling(time * 8) / 8
  list(time = time, status = status, group = group, n_causes = n_causes)
}

# Equal cause-1 hazards but cause-2 hazards that differ by group: the cause-specific
# log-rank test sees nothing, while the cumulative incidences of cause 1 differ widely.
equal_hazard <- function(seed, n) {
  set.seed(seed)
  group <- sample(0:1, n, replace = TRUE)
  t1 <- rexp(n, 0.5)
  t2 <- rexp(n, ifelse(group == 0, 0.1, 2.0))
  cens <- rexp(n, 0.2)
  time <- pmin(t1, t2, cens)
  status <- ifelse(time == cens, 0, ifelse(time == t1, 1, 2))
  list(time = time, status = status, group = group, n_causes = 2)
}

sets <- list(
  continuous = make(11, 150, 2, 2, FALSE),
  equal_cause1_hazard = equal_hazard(14, 200),
  ties = make(12, 200, 3, 2, TRUE),
  three_causes = make(13, 180, 3, 3, FALSE),
  single_cause = make(15, 90, 2, 1, FALSE),
  four_groups_ties = make(16, 160, 4, 3, TRUE)
)

out <- character(0)
for (name in names(sets)) {
  s <- sets[[name]]
  fit <- cuminc(s$time, s$status, s$group, cencode = 0)
  tests <- fit$Tests
  entries <- character(0)
  for (cause in seq_len(s$n_causes)) {
    row <- tests[as.character(cause), ]
    entries <- c(entries, sprintf("\"%d\": {\"statistic\": %.17g, \"p_value\": %.17g, \"df\": %d}",
                                  cause, row[["stat"]], row[["pv"]], as.integer(row[["df"]])))
  }
  out <- c(out, sprintf(
    "\"%s\": {\"times\": %s, \"events\": %s, \"groups\": %s, \"tests\": {%s}}",
    name, num(s$time), paste0("[", paste(s$status, collapse = ", "), "]"),
    paste0("[", paste(s$group, collapse = ", "), "]"), paste(entries, collapse = ", ")))
}
writeLines(paste0("{", paste(out, collapse = ",\n"), "}"), "gray_test_cmprsk.json")
