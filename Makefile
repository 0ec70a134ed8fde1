R ?= R

.PHONY: deps install test check demo bench doc clean

deps:
	Rscript tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean .

test: deps
	bash tools/check.sh

check: test

demo: install
	Rscript tools/demo.R

bench: install
	Rscript -e 'if (!requireNamespace("bench", quietly = TRUE)) install.packages("bench")'
	for f in bench/*.R; do Rscript "$$f" || exit 1; done

doc:
	Rscript -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'

clean:
	rm -rf check src/*.o src/*.so demo-strengths.pdf
