library(testthat)
library(prexa)

test_check("prexa")
