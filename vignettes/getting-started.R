## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 6,
                      fig.height = 4, dpi = 72)

## -----------------------------------------------------------------------------
library(Tolvane)

## -----------------------------------------------------------------------------
tennis
set.seed(2024)
fit <- bt_gibbs(tennis, iter = 1000, warmup = 500, chains = 4)
fit

## -----------------------------------------------------------------------------
draws <- posterior::as_draws_df(fit)
p <- draws$`lambda[Graf]` / (draws$`lambda[Graf]` + draws$`lambda[Seles]`)
c(mean = mean(p), quantile(p, c(0.05, 0.95)))

## -----------------------------------------------------------------------------
summary(fit)

## -----------------------------------------------------------------------------
set.seed(2024)
slow <- bt_gibbs(tennis, iter = 1000, warmup = 500, chains = 4,
                 rescale = FALSE)
cbind(rescaled = summary(fit)$ess_bulk, not_rescaled = summary(slow)$ess_bulk)

## ----tennis-plot--------------------------------------------------------------
plot(fit)

## -----------------------------------------------------------------------------
goals <- c("order", "prices", "say", "speech")
set.seed(1)
mix <- pl_gibbs(german_goals, clusters = 2, items = goals,
                iter = 1500, warmup = 500, chains = 2)
mix

## ----mixture-plot-------------------------------------------------------------
summary(mix)
plot(mix)

## ----eval = FALSE-------------------------------------------------------------
# future::plan(future::multisession, workers = 2)
# progressr::with_progress(
#   fit <- bt_gibbs(tennis, iter = 20000)
# )

