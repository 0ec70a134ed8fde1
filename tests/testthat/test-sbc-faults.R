# Faults planted in the samplers must fail their calibration (see
# helper-sbc.R), or the calibration tests could not fail.

test_that("a conditional rate off by a few units fails calibration", {
  skip_on_cran()
  ns <- asNamespace("Tolvane")
  before <- mget(c("bt_kernel_step", "bt_pair_step", "bt_log_post",
                   "bt_log_post_wins", "bt_log_post_batch", "exposure",
                   "bt_sweep_records", "pl_sweep_records", "pl_mixture_sweep_records"),
                 envir = ns)
  for (name in c("bt", "bt_ties_home", "pl", "pl_davidson_luce", "pl_mixture_covariates")) {
    # The fault is gross: a few replicates show it.
    ranks <- sbc_with_rate_off(
      sbc_ranks(sbc_models[[name]], modifyList(sbc_sizes$small, list(replicates = 40))))
    expect_lt(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
              label = paste(name, "calibration p-value with the fault"))
  }
  # The fault is gone afterwards.
  expect_identical(mget(names(before), envir = ns), before)
})

test_that("compiled sweeps given a few wins too many fail calibration", {
  skip_on_cran()
  ns <- asNamespace("Tolvane")
  names <- c("bt_sweep_records", "pl_sweep_records", "bt_move_records")
  before <- mget(names, envir = ns)
  # Where the Hamiltonian move runs, the augmentation's draw is faulty
  # every tenth sweep only: more replicates show it.
  reps <- c(bt = 100, bt_ties_home = 40, bt_hmc = 40, pl = 40)
  for (name in names(reps)) {
    ranks <- sbc_with_wins_off(sbc_ranks(
      sbc_models[[name]], modifyList(sbc_sizes$small, list(replicates = reps[[name]]))))
    expect_lt(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
              label = paste(name, "calibration p-value with the fault"))
  }
  expect_identical(mget(names, envir = ns), before)
})

test_that("an independence step that ignores its proposal fails calibration", {
  skip_on_cran()
  before <- Tolvane:::bt_imh_move
  # With covariates the augmentation and beta's own moves hide part of the
  # fault: more replicates show it.
  reps <- c(bt = 100, bt_covariates_imh = 200)
  for (name in names(reps)) {
    ranks <- sbc_with_proposal_ignored(sbc_ranks(
      sbc_models[[name]], modifyList(sbc_sizes$small, list(replicates = reps[[name]]))))
    expect_lt(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha, label = name)
  }
  expect_identical(Tolvane:::bt_imh_move, before)
})

test_that("a fault planted in one move fails that model's calibration", {
  skip_on_cran()
  for (fault in names(sbc_faults)) {
    f <- sbc_faults[[fault]]
    before <- get(f$name, envir = asNamespace("Tolvane"))
    ranks <- sbc_with_replaced(f$name, f$faulty, sbc_r_steps(isFALSE(f$compiled), sbc_ranks(
      sbc_models[[f$model]], modifyList(sbc_sizes$small, list(replicates = f$replicates)))))
    expect_lt(sbc_uniformity(ranks, sbc_sizes$small$bins)$p, sbc_alpha,
              label = paste(fault, "calibration p-value"))
    expect_identical(get(f$name, envir = asNamespace("Tolvane")), before)
  }
})
