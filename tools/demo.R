# The main job: fits both bundled examples, prints their summaries and
# writes their strength plots to demo-strengths.pdf.
# Run from the package root after installing: Rscript tools/demo.R
library(Tolvane)
# Chains run in parallel on two workers; the draws are the same as in a
# sequential run with the same seed.
future::plan(future::multisession, workers = 2)
set.seed(2024)

cat("== Bradley-Terry: women's tennis, 1989-90 ==\n")
tennis_fit <- bt_gibbs(tennis)
print(tennis_fit)
print(summary(tennis_fit), n = Inf)

cat("\n== Plackett-Luce mixture: German political goals ==\n")
# Default run: the EM start and the joint move make the weights mix well.
goals_fit <- pl_gibbs(german_goals, clusters = 2,
                      items = c("order", "prices", "say", "speech"),
                      iter = 2000, warmup = 1000)
print(goals_fit)
print(summary(goals_fit), n = Inf)

out <- "demo-strengths.pdf"
grDevices::pdf(out, width = 7, height = 5)
plot(tennis_fit, main = "Women's tennis 1989-90 (Bradley-Terry)")
plot(goals_fit, main = "German political goals (Plackett-Luce, 2 clusters)")
invisible(grDevices::dev.off())
future::plan(future::sequential)
cat("\nPlots written to", out, "\n")
