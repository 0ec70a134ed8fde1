# Runs the registered routines of both shared objects under gctorture(TRUE), which collects garbage at every
# allocation, so an unprotected object is reclaimed and reused at once.
#
#   Rscript tools/gctorture.R [--lib DIR]
#
# First, small calls covering every path of the native code (results, each
# R error, coercions, warnings turned into errors, a broken .Random.seed,
# failed allocations); each must give the same value, error and RNG state
# under torture as without it.
# Then the kernel tests (tests/testthat/test-kernels.R with its helpers),
# with torture switched on inside every call of an exported kernel, so that
# testthat itself is not tortured. The heavy tests (those that skip on CRAN)
# run too, in a few seconds; NOT_CRAN=false skips them.
# Exits 1 on any difference or test failure.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) == 2 && args[1] == "--lib") .libPaths(c(normalizePath(args[2]), .libPaths()))
suppressPackageStartupMessages(library(Tolvane))

ns <- asNamespace("Tolvane")
bt <- get("_Tolvane_updateZ_and_rowsums", ns)
pl <- get("_Tolvane_pl_grouped_augmentation_cpp", ns)
ac <- get("_TolvaneCore_chain_autocovariances", ns)
ll <- get("_TolvaneCore_pairs_loglik", ns)
gr <- get("_TolvaneCore_pairs_grad", ns)
lp <- get("_TolvaneCore_pairs_logprod", ns)
cr <- get("_TolvaneCore_col_rank", ns)
sr <- get("_TolvaneCore_split_rhat", ns)
se <- get("_TolvaneCore_split_ess", ns)
dl <- get("_TolvaneCore_dl_loglik", ns)
tr <- get("_TolvaneCore_team_rankings_loglik", ns)
ts <- get("_TolvaneCore_team_sums", ns)
tf <- get("_TolvaneCore_tri_factor", ns)
tsol <- get("_TolvaneCore_tri_solve", ns)
lf <- get("_TolvaneCore_dynamic_leapfrog", ns)
nw <- get("_TolvaneCore_dynamic_newton", ns)
rt <- get("_TolvaneCore_dynamic_ratio", ns)
rs <- get("_TolvaneCore_dynamic_rescale", ns)
sg <- get("_TolvaneCore_dynamic_sigma", ns)
ph <- get("_TolvaneCore_dynamic_phi", ns)
pn <- get("_TolvaneCore_dynamic_phi_nc", ns)
ps <- get("_TolvaneCore_dynamic_phi_scale", ns)
jt <- get("_TolvaneCore_dynamic_joint", ns)
wj <- get("_TolvaneCore_walk_joint", ns)
snc <- get("_TolvaneCore_dynamic_sigma_nc", ns)
# Two items over periods (strengths 1-3 and 4-5, transitions from 1, 2
# and 4), the walk's description, and three records between them.
dcont <- c(FALSE, TRUE, TRUE, FALSE, TRUE)
dnext <- c(TRUE, TRUE, FALSE, TRUE, FALSE)
dfrom <- c(1L, 2L, 4L)
dfirst <- c(TRUE, FALSE, FALSE, TRUE, FALSE)
dchain <- list(0L, 1.5, 0, 0.3, c(1, 2, 1), dfrom, dfirst)
dpairs <- list(c(1L, 2L, 5L), c(4L, 5L, 3L), c(1, 2, 0), c(1, 0, 1), c(1, 0, 0))
dlam <- c(1, 1.2, 0.8, 1.1, 0.9)
dm <- c(-0.3, -0.2, 0, -0.4, 0)
dx <- sin(1:5)
dgroups <- list(c(0L, 2L, 5L), c(1L, 4L, 2L, 3L, 5L), c(0L, 2L, 3L), c(1L, 3L, 2L),
                c(1L, 1L, 1L), c(0L, 1L, 1L), c(0L, 2L, 2L), c(1L, 4L))
sw <- get("_TolvaneCore_pairs_sweeps", ns)
hs <- get("_TolvaneCore_pairs_hmc_sweeps", ns)
plsw <- get("_TolvaneCore_pl_sweeps", ns)
gsw <- get("_TolvaneCore_pairs_group_sweeps", ns)
ghs <- get("_TolvaneCore_pairs_group_hmc_sweeps", ns)
gpl <- get("_TolvaneCore_pl_group_sweeps", ns)
mix <- get("_TolvaneCore_pl_mixture_sweeps", ns)
wk <- get("_TolvaneCore_walk_sweeps", ns)
# The walk's sweeps over the two items above: records with ties and home
# between the strengths, the chain's records, the move's frozen metric.
wk_pairs <- list(c(1L, 2L, 5L), c(4L, 5L, 3L), c(1, 2, 1), c(1, 1, 1), c(1L, 0L, 1L),
                 c(1, 2, 0, 1, 0), c(1, 1), c(1, 1, 2, 2, 1, 1))
wk_chain <- list(from = dfrom, pg = c(1, 2, 1), first = dfirst, cont = dcont, has_next = dnext,
                 shape = 1, periods = dgroups,
                 all = list(c(0L, 5L), 1:5, c(0L, 3L), 1:3, c(1L, 1L, 1L), c(1L, 1L, 1L),
                            c(0L, 2L), c(1L, 4L)),
                 scale = 0.1, widths = c(0.5, 0.5, 1),
                 pairs = list(c(1L, 2L, 5L), c(4L, 5L, 3L), c(2, 2, 1), c(1, 1, 1), c(1, 0, 1)))
# From the start (warmup 8: the metric adapts, then freezes), and after.
wk_args <- list(dlam, c(1.5, 1.2, 0.2), wk_pairs, wk_chain, c(0, 0),
                c(0, 0.2, 0, 0, log(2), 0, 8, 0, 0, 8, 6, 3, 5, 7, 0), NULL, NULL,
                rep(c(TRUE, FALSE, TRUE), 3), numeric())
wk_later <- replace(wk_args, 6:9, list(c(9, 0.2, 0, 0, log(2), 6, 8, 0, 0, 8, 6, 3, 5, 7, 2),
                                       list(l = rep(2, 5), m = ifelse(dnext, -0.5, 0)),
                                       rep(0.1, 5), c(TRUE, FALSE, TRUE)))

# A case: routine, arguments, the error it must raise (NA for a result), and
# optionally a warn level, a .Random.seed to install, and whether the vector
# heap is capped just above its current size so that an output allocation fails.
case <- function(routine, args, error = NA, warn = 0, seed = NULL, cap = FALSE)
  list(routine = routine, args = args, error = error, warn = warn, seed = seed, cap = cap)

strengths2 <- rbind(c(1, 2, 3), c(3, 2, 1))
big_counts <- matrix(0L, 3000, 3000)  # input 36 MB, Z would be 72 MB
draws <- matrix(sin(1:60), 10, 6)  # 10 draws of 3 chains x 2 variables
# Three records between three strengths, sorted by i, with their scatter plan.
rec <- list(c(0.3, -1, 2), c(2, 0, 1), c(1, 3, 0))
plan <- list(2:3, 1:2, 1:3, 1:3, c(2L, 3L, 3L))
# Three stages of two sets of four items, ties up to 3: ends, items, g, w,
# A and n; then x and u at two points.
stages <- list(c(4L, 7L, 9L), c(1:4, 1L, 3L, 4L, 2L, 4L), c(1L, 2L, 1L), c(1, 2, 0.5),
               matrix(0.25, 2, 4), c(2, 1, 0.5))
pts <- list(sin(1:16), cos(1:4))

# Three records between three strengths with ties and home, for the
# sweeps; the move's records sorted by i, its plan, metric and tuning.
sw_args <- list(c(1, 2, 0.5), 1.5, 1.2, c(1L, 1L, 2L), c(2L, 3L, 3L), c(2, 1, 3), c(1, 0, 2),
                c(1L, 0L, 1L), c(3, 2, 4), c(3, 2), c(1, 1, 2, 2, 1, 1), 1L, c(TRUE, FALSE, TRUE))
hs_moves <- list(i = c(1L, 1L, 2L), j = c(2L, 3L, 3L), A = c(3, 1, 5), B = c(1, 0, 2),
                 home = c(1, 0, 1), ends_i = 2:3, strength_i = 1:2, order_j = 1:3,
                 ends_j = c(1L, 3L), strength_j = 2:3, m = numeric(5), s = rep(1, 5),
                 settings = c(2, 0.8, 2.5, 32, 0.5))
hs_rest <- list(list(NULL, NULL, NULL), c(0.375, log(3.75), 0, 0, 0, 0, 4, 0, 0), 0L, 2L,
                rep(TRUE, 4))
hs_args <- c(sw_args[1:12], list(hs_moves), hs_rest)
ps_all <- list(c(1, 2, 3), c(2L, 1L), c(1L, 3L, 2L), NULL, c(3L, 0L), NULL, NULL, c(1, 1, 1),
               c(1, 1), 1L, c(TRUE, TRUE))
ps_named <- list(c(1, 2, 3), c(2L, 1L), c(1L, 3L, 2L), c(2, 1), NULL, c(3L, 1L), 1:2,
                 c(1, 1, 1), c(1, 1), 0L, c(FALSE, TRUE))
# Two groups of three strengths (six, set after set) for the grouped pairs;
# two groups of three items, the second without rankings, for the rankings.
gsw_args <- c(replace(sw_args, c(1, 9), list(c(1, 2, 0.5, 1, 1, 2), c(3, 2, 4, 0, 0, 0))),
              list(2L, NULL))[c(1:12, 14, 15, 13)]
ghs_moves <- replace(hs_moves, c("m", "s"), list(numeric(8), rep(1, 8)))
ghs_args <- c(gsw_args[1:14], list(ghs_moves), hs_rest)
# The pooled prior's state and settings, its shape learnt.
gpool <- function(S) list(0.8, rep(1.1, S), 1.5, c(2, 0.1), 1, 0.01)
gsw_pooled <- replace(gsw_args, 14, list(gpool(3)))
gpl_parts <- list(list(c(2L, 1L), c(1L, 3L, 2L), NULL, c(3L, 0L), NULL, NULL), NULL)
gpl_args <- list(matrix(c(1, 2, 3, 1, 2, 1), 2, 3), gpl_parts, c(1, 0, 1, 0, 1, 0), c(1, 1),
                 1L, 2L, NULL, c(TRUE, FALSE, TRUE))
gpl_pooled <- replace(gpl_args, 7, list(gpool(3)))
# Two clusters of three items: the layouts of ps_all and ps_named.
mix_all <- c(list(matrix(c(1, 2, 3, 1, 2, 1), 2, 3), c(0.4, 0.6)), ps_all[2:7],
             list(c(1, 1), 1, 1L, 2L, c(TRUE, FALSE, TRUE)))
mix_named <- c(list(matrix(c(1, 2, 3, 1, 2, 1), 2, 3), c(0.4, 0.6)), ps_named[2:7],
               list(c(1, 1), 1, 0L, 2L, c(TRUE, TRUE)))

cases <- list(
  sw_result = case(sw, sw_args),
  sw_wins = case(sw, replace(replace(sw_args, 7, list(NULL)), 8, list(NULL))),
  sw_keep_na = case(sw, replace(sw_args, 13, list(NA)), "`keep` must not be NA"),
  sw_index = case(sw, replace(sw_args, 5, list(c(2L, 4L, 3L))), "`sj` must lie in"),
  sw_no_memory = case(sw, replace(sw_args, 13, list(rep(TRUE, 4e6))), "memory", cap = TRUE),
  hs_result = case(hs, hs_args),
  hs_from_point = case(hs, replace(hs_args, 14, list(list(rep(0.1, 5), -3, rep(0.5, 5))))),
  hs_no_plan = case(hs, replace(hs_args, 13, list(hs_moves[-6])), "element `ends_i`"),
  hs_metric = case(hs, replace(hs_args, 13, list(replace(hs_moves, "s", list(1)))),
                   "`moves$s` must have length 5"),
  wk_result = case(wk, wk_args),
  wk_later = case(wk, wk_later),
  wk_plain = case(wk, replace(wk_args, 3, list(replace(wk_pairs, c(4, 5), list(NULL))))),
  wk_tune = case(wk, replace(wk_args, 6, list(replace(wk_args[[6]], 1, NaN))), "sweep count"),
  wk_chain = case(wk, replace(wk_args, 4, list(wk_chain[-2])), "list of 11"),
  wk_joint = case(wk, replace(wk_args, 10, list(c(0.1, 0, 0, 0, 8, 1, 0.5, -7, 3)))),
  wk_joint_length = case(wk, replace(wk_args, 10, list(c(0.1, 0, 0, 0, 8))),
                         "`joint` must have length 9"),
  ps_all = case(plsw, ps_all),
  ps_named = case(plsw, ps_named),
  ps_order = case(plsw, replace(ps_all, 2, list(c(1L, 2L))), "non-increasing"),
  ps_rows = case(plsw, replace(ps_named, 7, list(2:1)), "non-decreasing"),
  gsw_result = case(gsw, gsw_args),
  gsw_sets = case(gsw, replace(gsw_args, 13, list(4L)), "`K` must divide"),
  gsw_pooled = case(gsw, gsw_pooled),
  gsw_pooled_fixed = case(gsw, replace(gsw_pooled, 14, list(replace(gpool(3), 5, list(NULL))))),
  gsw_pooled_nu = case(gsw, replace(gsw_pooled, 14, list(gpool(2))), "`pooled$nu` must have length 3"),
  gpl_pooled = case(gpl, gpl_pooled),
  mix_all = case(mix, mix_all),
  mix_weighted = case(mix, mix_named),
  mix_omega = case(mix, replace(mix_all, 2, list(1)), "`omega` must have length 2"),
  mix_items = case(mix, replace(mix_all, 4, list(c(1L, 4L, 2L))), "`items` must lie"),
  gpl_pooled_list = case(gpl, replace(gpl_pooled, 7, list(1)), "`pooled` must be a list of 6"),
  ghs_result = case(ghs, ghs_args),
  ghs_metric = case(ghs, replace(ghs_args, 15, list(hs_moves)), "`moves$m` must have length 8"),
  ghs_pooled = case(ghs, replace(ghs_args, 14, list(gpool(3)))),
  gpl_result = case(gpl, gpl_args),
  gpl_weighted = case(gpl, replace(gpl_args, 2, list(list(replace(gpl_parts[[1]], 3,
                                                                  list(c(2, 1))), NULL)))),
  gpl_part = case(gpl, replace(gpl_args, 2, list(list(NULL, 1))), "`parts[[2]]` must be NULL"),
  gpl_items = case(gpl, replace(gpl_args, 2, list(list(replace(gpl_parts[[1]], 2,
                                                               list(c(1L, 4L, 2L))), NULL))),
                   "`parts[[1]]$items` must lie"),
  bt_result = case(bt, list(matrix(c(0, 3, 1, 3, 0, 2, 1, 2, 0), 3), 1:3, c(1, 2, 0.5))),
  bt_wide_shared = case(bt, list(matrix(1:24, 4, 6), c(1L, 1L, 2L, 3L), c(0.5, 1, 2))),
  bt_unusable_pairs = case(bt, list(matrix(c(0L, NA, -1L, 5L, 0L, 2L, 3L, 4L, 0L, 1L, 1L, 1L,
                                             2L, 2L, 2L, 0L), 4, 4),
                                    c(1L, NA, 0L, 9L), c(NaN, 1, Inf, -1))),
  bt_infinite_sum = case(bt, list(matrix(2L, 3, 3), 1:3, c(.Machine$double.xmax, .Machine$double.xmax, 1))),
  bt_empty = case(bt, list(matrix(integer(0), 0, 0), integer(0), numeric(0))),
  bt_logical = case(bt, list(matrix(TRUE, 3, 3), 1:3, 1:3)),
  bt_complex = case(bt, list(matrix(2 + 0i, 2, 2), c(1, 2), c(TRUE, TRUE))),
  bt_raw = case(bt, list(matrix(as.raw(3), 2, 2), as.raw(1:2), 2)),
  bt_factor = case(bt, list(matrix(1L, 2, 2), factor(c("a", "b")), factor(c("x", "y")))),
  bt_few_columns = case(bt, list(matrix(1L, 3, 2), 1:3, 1), "at least as many columns"),
  bt_short_index = case(bt, list(matrix(1L, 3, 3), 1:2, 1), "an entry for every row"),
  bt_character = case(bt, list(matrix("1", 2, 2), 1:2, 1), "type=character; target=integer"),
  bt_list_strengths = case(bt, list(matrix(1L, 2, 2), 1:2, list(1, 2)), "type=list; target=double"),
  bt_not_matrix = case(bt, list(1:4, 1:2, 1), "Not a matrix"),
  bt_warning_error = case(bt, list(matrix(2^31, 2, 2), 1:2, 1), "coercion to integer range", warn = 2),
  bt_imaginary_error = case(bt, list(matrix(1L, 2, 2), 1:2, 1 + 1i), "imaginary parts", warn = 2),
  bt_bad_seed = case(bt, list(matrix(1L, 2, 2), 1:2, 1), "Random.seed", warn = 2, seed = "x"),
  bt_arity = case(bt, list(matrix(1L, 2, 2), 1:2), "Incorrect number of arguments"),
  bt_no_memory = case(bt, list(big_counts, rep(1L, 3000), 1), "memory", cap = TRUE),
  tri_factor_result = case(tf, list(dx + 2, dm, dcont, dnext)),
  tri_factor_layout = case(tf, list(dx, dm, !dcont, dnext), "`cont` must be FALSE"),
  tri_solve_result = case(tsol, list(dlam, dm, dcont, dnext, dx, FALSE)),
  tri_times_result = case(tsol, list(dlam, dm, dcont, dnext, dx, NA)),
  tri_solve_length = case(tsol, list(dlam, dm, dcont, dnext, dx[-1], TRUE), "`g` must have length 5"),
  leapfrog_result = case(lf, list(dx, cos(1:5), 0.2, 4L, dlam, dm, dcont, dnext, dchain, dpairs,
                                  0.1, 0.2)),
  leapfrog_lognormal = case(lf, list(dx, cos(1:5), 5, 9L, dlam, dm, dcont, dnext,
                                     replace(dchain, 1, list(1L)), dpairs, 0, 0)),
  leapfrog_pairs = case(lf, list(dx, cos(1:5), 0.2, 4L, dlam, dm, dcont, dnext, dchain,
                                 replace(dpairs, 1, list(c(1L, 2L, 6L))), 0, 0), "`pairs$i` must lie"),
  leapfrog_chain = case(lf, list(dx, cos(1:5), 0.2, 4L, dlam, dm, dcont, dnext,
                                 replace(dchain, 6, list(c(1L, 2L, 5L))), dpairs, 0, 0),
                        "`chain$from` must lie"),
  newton_result = case(nw, list(c(1, 0, 2, 1, 0), c(2, 1, 3, 1, 1), 5L, dcont, dnext, dchain)),
  newton_kind = case(nw, list(dx, dx, 5L, dcont, dnext, replace(dchain, 1, list(2L))),
                     "`chain$kind` must be an integer in"),
  ratio_result = case(rt, list(dx + 0.1, dx, dx, dlam, dm, abs(dx), abs(dx), dcont, dnext, dchain)),
  rescale_result = case(rs, list(exp(dx), dfrom, c(1, 2, 1), 0L, c(1.5, 0, 0.3), dgroups, 0.5)),
  rescale_groups = case(rs, list(exp(dx), dfrom, c(1, 2, 1), 1L, c(1.5, 0, 0.3),
                                 replace(dgroups, 1, list(c(0L, 2L, 4L))), 0.5), "`s_ptr` must run"),
  sigma_result = case(sg, list(-1, exp(dx), dfrom, c(1, 2, 1), dfirst, 0L, c(1.5, 0, 0.3), 0.5, 1)),
  phi_result = case(ph, list(1, exp(dx), dfrom, c(1, 2, 1), FALSE, 1L, c(1, 0, 0.6),
                             c(1, 1, log(1e-6), log(1e6)), 1)),
  phi_prior = case(ph, list(1, exp(dx), dfrom, c(1, 2, 1), FALSE, 1L, c(1, 0, 0.6), c(1, 1), 1),
                   "`prior` must have length 4"),
  phi_nc_result = case(pn, list(1, dx, dfrom, c(1, 2, 1), FALSE, dfirst, c(1, 0, 0.6),
                                c(1, 1, log(1e-6), log(1e6)), dpairs, 0.1, 0.2, 1)),
  phi_nc_order = case(pn, list(1, dx, c(2L, 1L, 4L), c(1, 2, 1), FALSE, dfirst, c(1, 0, 0.6),
                               c(1, 1, log(1e-6), log(1e6)), dpairs, 0.1, 0.2, 1),
                      "`from` must be increasing"),
  phi_scale_result = case(ps, list(1, dx, cos(1:5), 2L, dfrom, c(1, 2, 1), FALSE, dfirst, 1L,
                                   c(1, 0, 0.6), c(1, 1, log(1e-6), log(1e6)), dpairs, 0.1,
                                   0.2, 1)),
  phi_scale_pairs = case(ps, list(1, dx, cos(1:5), 2L, dfrom, c(1, 2, 1), FALSE, dfirst, 1L,
                                  c(1, 0, 0.6), c(1, 1, log(1e-6), log(1e6)), dpairs[-1], 0.1,
                                  0.2, 1), "`pairs` must be a list of 5"),
  joint_result = case(jt, list(c(dx, 1), cos(1:6), 0.1, 6L, dfrom, c(1, 2, 1), dfirst,
                               c(0, 0.8, 1, 1, log(1e-6), log(1e6)), dpairs, c(0.1, 0.2))),
  joint_length = case(jt, list(c(dx, 1), cos(1:5), 0.1, 6L, dfrom, c(1, 2, 1), dfirst,
                               c(0, 0.8, 1, 1, log(1e-6), log(1e6)), dpairs, c(0.1, 0.2)),
                      "`p` must have length 6"),
  walk_joint_result = case(wj, list(c(dx, -1), cos(1:6), 0.1, 6L, dfrom, c(1, 2, 1), dfirst,
                                    c(1.5, 0.5, -7, 3), dpairs, c(0.1, 0.2))),
  walk_joint_par = case(wj, list(c(dx, -1), cos(1:6), 0.1, 6L, dfrom, c(1, 2, 1), dfirst,
                                 c(0, 0.8, 1, 1, log(1e-6), log(1e6)), dpairs, c(0.1, 0.2)),
                        "`par` must have length 4"),
  sigma_nc_result = case(snc, list(-1, cos(1:5), dx, dpairs, 0.1, 0.2, 0.5, 1)),
  sigma_nc_no_ties = case(snc, list(-1, 0.3, dx, dpairs, 0, 0.2, 0.5, 1)),
  sigma_nc_mean = case(snc, list(-1, cos(1:2), dx, dpairs, 0, 0.2, 0.5, 1),
                       "`m` must have length 1 or 5"),
  pl_result = case(pl, list(rbind(c(1, 2, 3), c(3, 1, 2)), c(1, 2), strengths2)),
  pl_partial_repeats = case(pl, list(rbind(c(2L, 2L), c(3L, 1L), c(1L, 3L)), c(2L, 1L, 2L), strengths2)),
  pl_no_rankings = case(pl, list(matrix(integer(0), 0, 4), integer(0), strengths2)),
  pl_no_positions = case(pl, list(matrix(integer(0), 3, 0), c(1L, 2L, 1L), strengths2)),
  pl_logical = case(pl, list(matrix(TRUE, 2, 1), c(TRUE, TRUE), matrix(TRUE, 1, 2))),
  pl_wrong_labels = case(pl, list(rbind(1:3), 1:2, strengths2), "one label per ranking"),
  pl_no_clusters = case(pl, list(rbind(1:3), 1L, matrix(1, 0, 3)), "at least one row"),
  pl_label_range = case(pl, list(rbind(1:3, 1:3), c(1L, 3L), strengths2), "out-of-range label"),
  pl_label_na = case(pl, list(rbind(1:3), NA_integer_, strengths2), "out-of-range label"),
  pl_id_range = case(pl, list(rbind(1:3, c(1L, 4L, 2L)), c(1L, 1L), strengths2), "out-of-range item id"),
  pl_id_na = case(pl, list(rbind(c(1L, NA)), 1L, strengths2), "out-of-range item id"),
  pl_bad_strength = case(pl, list(rbind(1:3, 1:3), c(1L, 2L), rbind(1:3, c(1, NaN, 1))), "finite and strictly positive"),
  pl_zero_strength = case(pl, list(rbind(1:3), 1L, rbind(c(1, 0, 1))), "finite and strictly positive"),
  pl_risk_set = case(pl, list(rbind(c(1L, 1L)), 1L, matrix(1, 1, 1)), "risk-set strength"),
  pl_not_matrix = case(pl, list(1:3, 1L, strengths2), "Not a matrix"),
  pl_character = case(pl, list(rbind(1:3), "1", strengths2), "type=character; target=integer"),
  pl_env_strength = case(pl, list(rbind(1:3), 1L, globalenv()), "type=environment; target=double"),
  pl_warning_error = case(pl, list(rbind(c(1, 2^31)), 1L, strengths2), "coercion to integer range", warn = 2),
  pl_bad_seed = case(pl, list(rbind(1:3), 1L, strengths2), "wrong length", seed = c(10403L, 1:3)),
  # The augmentation fits; the 80 MB exposure does not.
  pl_no_memory = case(pl, list(matrix(1L, 2000, 1), rep(1L, 2000), matrix(1, 1, 5000)), "memory",
                      cap = TRUE),
  ac_result = case(ac, list(draws, 10L, 3L, c(0L, 1L, 9L), c(2L, 1L))),
  ac_no_cols = case(ac, list(draws, 10L, 3L, 0:2, integer(0))),
  ac_double_n = case(ac, list(draws, 10, 3L, 0L, 1L), "`n` must be an integer vector"),
  ac_rows = case(ac, list(draws, 9L, 3L, 0L, 1L), "rows, not 10"),
  ac_lag_range = case(ac, list(draws, 10L, 3L, 10L, 1L), "`lags` must lie in"),
  ac_col_na = case(ac, list(draws, 10L, 3L, 0L, NA_integer_), "`cols` must lie in"),
  # Results of 240 and 400 MB.
  ac_no_memory = case(ac, list(draws, 10L, 3L, 0:9, rep(1L, 3e6)), "memory", cap = TRUE),
  ll_ties = case(ll, c(rec[1], 0.4, rec[2:3])),
  ll_wins = case(ll, c(rec[1], list(NULL), rec[2:3])),
  ll_length = case(ll, list(1:2, NULL, 1, 1), "`d` must be a double"),
  ll_c_length = case(ll, c(rec[1], list(c(1, 2)), rec[2:3]), "`c` must have length 1"),
  lp_ties = case(lp, c(rec[1], 0.4, rec[2:3], list(NULL, NULL))),
  lp_wins = case(lp, c(rec[1], list(NULL), rec[2:3], list(NULL, NULL))),
  lp_sides = case(lp, c(rec[1], 0.4, rec[2:3], list(c(1, 2, 0.5), c(2, 1, 1)))),
  lp_length = case(lp, c(rec[1], list(NULL), list(1), rec[3], list(NULL, NULL)),
                   "`A` must have length 3"),
  lp_no_a = case(lp, c(rec[1], list(NULL), rec[2:3], list(NULL, 1)), "`b` must be NULL"),
  cr_result = case(cr, list(cbind(c(2, NA, 1, 2), c(0, -0, Inf, NaN)), FALSE)),
  cr_folded = case(cr, list(cbind(c(2, 5, 1, 2), c(0, -0, Inf, NaN), c(Inf, Inf, 1, Inf)),
                            TRUE)),
  cr_vector = case(cr, list(c(1, 2), FALSE), "`x` must be a matrix"),
  cr_integer = case(cr, list(matrix(1:4, 2), FALSE), "`x` must be a double"),
  cr_fold = case(cr, list(matrix(1, 2, 2), NA), "`fold` must be TRUE or FALSE"),
  sr_result = case(sr, list(cbind(c(1, 3, 2, 5, 4, 4), 2, c(1, NA, 1:4)), 3L, c(0L, 3L),
                            c(FALSE, FALSE, TRUE))),
  sr_starts = case(sr, list(matrix(1, 4, 1), 2L, 3L, FALSE), "`starts` must lie in"),
  se_result = case(se, list(cbind(c(1, 3, 2, 5, 4, 4, 6, 1), c(1, NA, 1:6)), 4L, c(0L, 4L),
                            c(FALSE, FALSE), NULL)),
  se_below = case(se, list(cbind(c(1, 3, 2, 5, 4, 4, 6, 1), 1:8), 4L, c(0L, 4L),
                           c(FALSE, FALSE), c(3, NA))),
  se_skip = case(se, list(matrix(1, 4, 1), 2L, 0L, NA, NULL), "`skip` must not be missing"),
  gr_ties_home = case(gr, c(rec[1], 0.4, rec[2:3], plan, list(3L, c(1, 0, 1), NULL))),
  gr_wins = case(gr, c(rec[1], list(NULL), rec[2:3], plan, list(3L, NULL, NULL))),
  gr_sides = case(gr, c(list(c(1, 2, 0.5)), 0.4, rec[2:3], plan,
                        list(3L, c(1, 0, 1), c(2, 1, 1)))),
  gr_sides_length = case(gr, c(rec[1], list(NULL), rec[2:3], plan, list(3L, NULL, 1)),
                         "`b` must have length 3"),
  gr_empty = case(gr, list(numeric(0), NULL, numeric(0), numeric(0), integer(0), integer(0),
                           integer(0), integer(0), integer(0), 4L, NULL, NULL)),
  gr_strength = case(gr, c(rec[1], list(NULL), rec[2:3], plan, list(2L, NULL, NULL)),
                     "`strength_j` must lie in"),
  gr_home_length = case(gr, c(rec[1], list(NULL), rec[2:3], plan, list(3L, 1, NULL)),
                        "`home` must have length 3"),
  dl_log_z = case(dl, c(stages, pts, 0L)),
  dl_loglik = case(dl, c(stages, pts, 1L)),
  dl_grad = case(dl, c(stages, list(pts[[1]][1:8], pts[[2]][1:2], 2L))),
  dl_ends = case(dl, c(replace(stages, 1, list(c(4L, 4L, 9L))), pts, 0L), "`ends` must increase"),
  dl_points = case(dl, c(stages, pts, 2L), "A gradient needs one point"),
  # log Z of 10^4 stages at 2000 points: 160 MB.
  dl_no_memory = case(dl, list(1:1e4, rep(1L, 1e4), rep(1L, 1e4), rep(1, 1e4), matrix(0, 1, 2),
                               1, rep(0.5, 4000), numeric(0), 0L), "memory", cap = TRUE),
  gr_no_memory = case(gr, c(rec[1], list(NULL), rec[2:3], plan, list(5e7L, NULL, NULL)), "memory",
                      cap = TRUE),
  # Two rows of three units: positions (3, 1) and (2), rests 2 and 1, 3.
  tr_grad = case(tr, list(c(1, 2, 0.5), c(1, 2), c(2L, 1L), c(3L, 2L, 1L), c(2L, 1L, 3L),
                          c(1L, 2L, 2L), TRUE)),
  tr_value = case(tr, list(c(1, 2, 0.5), c(1, 2), c(2L, 1L), c(3L, 2L, 1L), c(2L, 1L, 3L),
                           c(1L, 2L, 2L), FALSE)),
  tr_pos_range = case(tr, list(c(1, 2), 1, 1L, 3L, 1L, 1L, TRUE), "`pos` must lie in"),
  tr_grad_na = case(tr, list(c(1, 2), 1, 1L, 1L, 2L, 1L, NA), "`grad` must be TRUE or FALSE"),
  ts_result = case(ts, list(c(1, 2, 3), c(3L, 1L, 1L), c(0.5, 1, 2), c(2L, 2L, 1L), 2L)),
  ts_by_range = case(ts, list(1, 1L, 1, 3L, 2L), "`by` must lie in"),
  # Its 400 MB result; the placings' routine allocates in proportion to its inputs.
  ts_no_memory = case(ts, list(1, integer(0), numeric(0), integer(0), 5e7L), "memory",
                      cap = TRUE)
)

# pl_draws_loglik: two draws of two sets of three items; rows (1, 2 | rest
# 3) and (3 | rest 1, 2) as listed rests, or with sets of all items; three
# rankings, the last carrying no information.
pd <- get("_TolvaneCore_pl_draws_loglik", ns)
pd_lam <- array(c(1, 2, 0.5, 1, 3, 1, 2, 0.25, 1, 2, 1, 0.5), c(2, 2, 3))
pd_listed <- list(pd_lam, c(2L, 1L), c(1L, 3L, 2L), c(3L, 1L, 2L), c(1L, 3L), c(1L, 2L, 0L),
                  c(1, 2, 1))
pd_all <- replace(pd_listed, 4:5, list(c(3L, 0L), NULL))
cases <- c(cases, list(
  pd_group = case(pd, c(pd_listed, list(c(2L, 1L, 1L), NULL, NULL, NULL, NULL))),
  pd_omega = case(pd, c(pd_all, list(NULL, matrix(c(0.3, 0.6, 0.7, 0.4), 2), NULL, NULL,
                                     NULL))),
  pd_covariates = case(pd, c(pd_listed, list(NULL, NULL, cbind(1, c(0, 1)), c(2L, 1L, 2L),
                                             sin(1:8)))),
  pd_single = case(pd, c(replace(pd_all, 1, list(pd_lam[, 1, , drop = FALSE])),
                         list(NULL, NULL, NULL, NULL, NULL))),
  pd_no_sets = case(pd, c(pd_all, list(NULL, NULL, NULL, NULL, NULL)), "give `group`"),
  pd_e_order = case(pd, c(replace(pd_all, 2, list(c(1L, 2L))), list(c(1L, 1L, 1L), NULL, NULL,
                                                                   NULL, NULL)),
                    "`e` must be positive and non-increasing"),
  # 10^4 draws of 2000 rankings: 160 MB.
  pd_no_memory = case(pd, list(array(1, c(1e4, 1, 2)), 1L, 1L, 2L, NULL, rep(1L, 2000),
                               rep(1, 2000), NULL, NULL, NULL, NULL, NULL), "memory",
                      cap = TRUE)))

# The gamma chain's routines (gamma_chain.cpp) on the layout above: moments
# on both sides of the Bessel cut, its draws through the rejection's
# rounds, its slice steps and a leapfrog path.
gb <- get("_TolvaneCore_gamma_bessel", ns)
gs <- get("_TolvaneCore_gamma_log_step", ns)
gd <- get("_TolvaneCore_gamma_derivatives", ns)
gn <- get("_TolvaneCore_gamma_counts", ns)
gp <- get("_TolvaneCore_gamma_phi", ns)
gq <- get("_TolvaneCore_gamma_rescale", ns)
gps <- get("_TolvaneCore_gamma_phi_scale", ns)
glf <- get("_TolvaneCore_gamma_leapfrog", ns)
gprior <- c(1, 1, log(1e-6), log(1e6))
cases <- c(cases, list(
  gamma_log_sum = case(gb, list(c(0, 1e-5, 3, 700, 1e15), 1.5, 0L)),
  gamma_moments = case(gb, list(c(0, 1e-5, 3, 700, 1e15), 1.5, 1L)),
  gamma_what = case(gb, list(1, 1.5, 3L), "`what` must be an integer in [0, 2]"),
  gamma_step = case(gs, list(c(0.5, 2, 1), c(1, 3, 0.1), 1.5, 2)),
  gamma_step_length = case(gs, list(c(0.5, 2), c(1, 3), c(1, 2, 3), 2), "`pg` must have length 2"),
  gamma_derivatives = case(gd, list(c(0.5, 2), c(1, 3), c(1.5, 0.2), 2, TRUE)),
  gamma_gradient = case(gd, list(c(0.5, 2), c(1, 3), c(1.5, 0.2), 2, FALSE)),
  gamma_counts = case(gn, list(c(0, 0.3, 40, 900, 4), 1.5)),
  gamma_counts_z = case(gn, list(c(1, -1), 1.5), "`z` must be finite and non-negative"),
  gamma_counts_far = case(gn, list(1e30, 1.5), "cannot be drawn in double precision"),
  gamma_shape = case(gn, list(1, 0), "`shape` must be a number in (0, 1e7]"),
  gamma_phi = case(gp, list(1, dlam, dfrom, c(1, 2, 1), FALSE, 1.5, gprior, 1)),
  gamma_phi_from = case(gp, list(1, dlam, c(1L, 5L, 2L), c(1, 2, 1), FALSE, 1.5, gprior, 1),
                        "`from` must lie in"),
  gamma_rescale = case(gq, list(dlam, dfrom, c(1, 2, 1), 1.5, dgroups, 0.5)),
  gamma_rescale_groups = case(gq, list(dlam, dfrom, c(1, 2, 1), 1.5,
                                       replace(dgroups, 1, list(c(0L, 2L, 4L))), 0.5),
                              "`s_ptr` must run"),
  gamma_phi_scale = case(gps, list(1, dx, cos(1:5), 2L, dfrom, c(1, 2, 1), FALSE, dfirst, 1.5,
                                   gprior, dpairs, 0.1, 0.2, 1)),
  gamma_phi_scale_pairs = case(gps, list(1, dx, cos(1:5), 2L, dfrom, c(1, 2, 1), FALSE, dfirst,
                                         1.5, gprior, dpairs[-1], 0.1, 0.2, 1),
                               "`pairs` must be a list of 5"),
  gamma_leapfrog = case(glf, list(dx, cos(1:5), 0.2, 4L, dlam, dm, dcont, dnext,
                                  list(1.5, c(1, 2, 1), dfrom, dfirst), dpairs, 0.1, 0.2)),
  gamma_leapfrog_chain = case(glf, list(dx, cos(1:5), 0.2, 4L, dlam, dm, dcont, dnext,
                                        list(1.5, c(1, 2, 1), dfrom), dpairs, 0.1, 0.2),
                              "`chain` must be a list of 4")))

# The mixture of experts' likelihood and EM's E-step on the layout of
# pl_draws_loglik's cases (two clusters of three items, two covariates),
# and the step of a row of gamma (three rows, two covariates).
el <- get("_TolvaneCore_expert_loglik", ns)
es <- get("_TolvaneCore_mixture_estep", ns)
rw <- get("_TolvaneCore_expert_row_step", ns)
el_lay <- list(c(2L, 1L), c(1L, 3L, 2L), c(3L, 1L, 2L), c(1L, 3L), c(1, 2))
el_all <- replace(el_lay, 3:4, list(c(3L, 0L), NULL))
el_q <- c(log(c(1, 2, 0.5, 1, 3, 1)), 0.3, -0.2)
rw_args <- list(c(0.1, -0.2), c(1, 0, 2), c(0.2, -0.1, 0), cbind(1, c(-1, 0, 1)), c(1, 2, 3),
                c(1, 0.5))
cases <- c(cases, list(
  el_grad = case(el, c(list(el_q, 2L), el_lay, list(cbind(1, c(0, 1)), TRUE))),
  el_value = case(el, c(list(el_q, 2L), el_all, list(cbind(1, c(0, 1)), FALSE))),
  el_q_length = case(el, c(list(el_q[-1], 2L), el_lay, list(cbind(1, c(0, 1)), TRUE)),
                     "`q` must hold"),
  el_x_rows = case(el, c(list(el_q, 2L), el_lay, list(cbind(1, c(0, 1, 2)), TRUE)),
                   "`X` must be a matrix with one row per row"),
  es_result = case(es, c(list(el_q[1:6], log(c(0.3, 0.7))), el_lay)),
  es_all = case(es, c(list(el_q[1:6], log(c(0.3, 0.7))), el_all)),
  es_items = case(es, c(list(el_q[1:6], log(c(0.3, 0.7))), replace(el_lay, 2, list(c(1L, 4L, 2L)))),
                  "`items` must lie in"),
  rw_result = case(rw, rw_args),
  rw_bad_seed = case(rw, rw_args, "wrong length", seed = c(10403L, 1:3)),
  rw_prec = case(rw, replace(rw_args, 6, list(c(1, 0))), "`prec` must be finite and positive")))

run_case <- function(cs, torture) {
  suppressWarnings(rm(".Random.seed", envir = globalenv()))
  set.seed(42)
  if (!is.null(cs$seed)) assign(".Random.seed", cs$seed, envir = globalenv())
  op <- options(warn = cs$warn)
  # R refuses a cap below the current heap, so the cap is the heap plus 1 MB.
  if (cs$cap) mem.maxVSize(gc()[2, 4] + 1)
  gctorture(torture)
  res <- tryCatch(do.call(.Call, c(list(cs$routine), cs$args)), error = function(e) e)
  gctorture(FALSE)
  mem.maxVSize(Inf)
  options(op)
  list(error = if (inherits(res, "error")) conditionMessage(res) else NA,
       value = if (!inherits(res, "error")) res,
       seed = get0(".Random.seed", envir = globalenv()))
}

failures <- 0
for (name in names(cases)) {
  cs <- cases[[name]]
  plain <- run_case(cs, FALSE)
  tortured <- run_case(cs, TRUE)
  expected <- if (is.na(cs$error)) is.na(plain$error) else grepl(cs$error, plain$error, fixed = TRUE)
  same <- identical(plain, tortured)
  if (!expected || !same) failures <- failures + 1
  cat(sprintf("%-20s %-4s %s\n", name, if (expected && same) "ok" else "FAIL",
              if (!expected) paste("unexpected outcome:", plain$error)
              else if (!same) "differs under gctorture"
              else if (is.na(plain$error)) "result" else plain$error))
}
rm(big_counts)
cat(sprintf("gctorture calls: %d cases, %d failed\n", length(cases), failures))

# The kernel tests, with torture on inside each exported kernel.
test_file <- file.path("tests", "testthat", "test-kernels.R")
if (file.exists(test_file)) {
  suppressPackageStartupMessages(library(testthat))
  # Torture stops as soon as a condition is signalled, so that testthat's
  # handlers (and the traces they record) run at normal speed.
  for (fn in c("updateZ_and_rowsums", "pl_grouped_augmentation_cpp")) {
    f <- get(fn, ns)
    body(f) <- bquote({
      on.exit(gctorture(FALSE))
      withCallingHandlers({
        gctorture(TRUE)
        .(body(f))
      }, condition = function(cnd) gctorture(FALSE))
    })
    unlockBinding(fn, ns)
    assign(fn, f, envir = ns)
    lockBinding(fn, ns)
  }
  Sys.setenv(NOT_CRAN = Sys.getenv("NOT_CRAN", "true"))
  res <- as.data.frame(test_file(test_file, package = "Tolvane", load_package = "installed",
                                 reporter = "summary"))
  for (i in seq_len(nrow(res)))
    cat(sprintf("%5.0f s %4d passed %s%s\n", res$real[i], res$passed[i],
                if (res$skipped[i]) "(skipped) " else if (res$failed[i] || res$error[i]) "(FAILED) " else "",
                res$test[i]))
  bad <- sum(res$failed) + sum(res$error)
  cat(sprintf("gctorture kernel tests: %d expectations passed, %d tests failed, %d skipped\n",
              sum(res$passed), bad, sum(res$skipped)))
  failures <- failures + bad
} else {
  cat("gctorture kernel tests: ", test_file, " not found, skipped\n", sep = "")
}
quit(status = if (failures > 0) 1 else 0)
