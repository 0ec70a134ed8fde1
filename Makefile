R ?= R

.PHONY: deps install test check demo bench doc clean

deps:
	Rscript tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean .

test: deps
	bash tools/check.sh

check: test

bench: install
	Rscript bench/kernels.R

doc:
	Rscript -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'

clean:
	rm -rf check src/*.o src/*.so
