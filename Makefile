R ?= R
RSCRIPT ?= Rscript
# Private library for the hardening targets; never the default one.
LIB ?= $(CURDIR)/check/lib
FUZZ_CALLS ?= 100000
FUZZ_SEED ?= 1
PEERS_ARGS ?=

.PHONY: deps deps-test install test check demo site bench doc clean lib fuzz fuzz-short valgrind gctorture

# What installing the package (vignette included) needs; deps-test adds the
# suggested packages that R CMD check and the tests use.
deps:
	$(RSCRIPT) tools/install-deps.R install

deps-test:
	$(RSCRIPT) tools/install-deps.R test

# From a built tarball, so that the vignette is built and installed too.
install: deps
	rm -rf dist && mkdir dist
	cd dist && $(R) CMD build .. && $(R) CMD INSTALL Tolvane_*.tar.gz

test: deps-test
	bash tools/check.sh

check: test

demo: install
	$(RSCRIPT) tools/demo.R

# The pkgdown site, in docs/ (kept out of git and of the package). pkgdown,
# and bayesplot for a trace plot, are installed for this target only; the
# README's figures (man/figures) are drawn anew from the installed package.
# Offline: pkgdown would otherwise look the package up on CRAN and Bioconductor.
# tools/site-math.R then turns the reference's TeX into MathML, which needs
# neither MathJax nor the network.
site: install
	$(RSCRIPT) tools/install-deps.R install pkgdown bayesplot
	$(RSCRIPT) tools/site-figures.R
	$(RSCRIPT) -e 'options(pkgdown.internet = FALSE); pkgdown::build_site(preview = FALSE, install = FALSE)'
	$(RSCRIPT) tools/site-math.R docs

# The peers (rstan, BradleyTerry2, PLMIX) are installed for the benchmarks
# only; PEERS_ARGS="--quick" shortens bench/peers.R.
bench: install
	bash tools/install-bench.sh
	for f in bench/*.R; do \
	  if [ "$$f" = bench/peers.R ]; then $(RSCRIPT) "$$f" $(PEERS_ARGS); else $(RSCRIPT) "$$f"; fi || exit 1; \
	done
	$(RSCRIPT) tools/readme-tables.R

doc:
	Rscript -e 'Rcpp::compileAttributes(); roxygen2::roxygenise()'

# The package built with the strict warning flags, into $(LIB).
lib: deps
	mkdir -p $(LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.strict $(R) CMD INSTALL --preclean -l $(LIB) .

# Long fuzz; crashing inputs go to fuzz-crashes/.
fuzz: lib
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --calls $(FUZZ_CALLS) --seed $(FUZZ_SEED) --verbose

# The short fuzz that tools/check.sh runs.
fuzz-short: lib
	$(RSCRIPT) tools/fuzz.R --lib $(LIB) --calls 10000 --seed $(FUZZ_SEED)

valgrind: deps-test lib
	bash tools/valgrind.sh $(LIB)

gctorture: lib
	$(RSCRIPT) tools/gctorture.R --lib $(LIB)

# The package built with AddressSanitizer and UBSan into a library of its
# own: the plain R loads it only with the ASan runtime preloaded, which
# tools/sanitize.sh does. --clean keeps the instrumented objects out of src/.
SANITIZE_LIB ?= $(CURDIR)/check/sanitize-lib
.PHONY: sanitize
sanitize: deps
	mkdir -p $(SANITIZE_LIB)
	R_MAKEVARS_USER=$(CURDIR)/tools/Makevars.sanitize $(R) CMD INSTALL --preclean --clean --no-test-load -l $(SANITIZE_LIB) .
	bash tools/sanitize.sh $(SANITIZE_LIB)

# Simulation-based calibration of every sampler at the release size
# (tools/sbc.R); rank histograms in check/sbc.pdf. SBC_ARGS passes more
# options, e.g. SBC_ARGS="--replicates 200 --models bt,pl".
SBC_SIZE ?= large
SBC_CORES ?= 2
SBC_ARGS ?=
.PHONY: sbc
sbc: lib
	$(RSCRIPT) tools/sbc.R --lib $(LIB) --size $(SBC_SIZE) --cores $(SBC_CORES) --pdf $(CURDIR)/check/sbc.pdf $(SBC_ARGS)

clean:
	rm -rf dist check docs fuzz-crashes src/*.o src/*.so src/core/*.o demo-strengths.pdf
