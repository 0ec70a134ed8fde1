library(testthat)
library(Tolvane)

test_check("Tolvane")
