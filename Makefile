R ?= R
RSCRIPT ?= Rscript
# Private library for the hardening targets; never the default one.
LIB ?= $(CURDIR)/check/lib
FUZZ_CALLS ?= 100000
FUZZ_SEED ?= 1
PEERS_ARGS ?=

.PHONY: deps install test check demo bench doc clean lib fuzz fuzz-short valgrind gctorture

deps:
	Rscript tools/install-deps.R

install: deps
	$(R) CMD INSTALL --preclean .

test: deps
	bash tools/check.sh

check: test

demo: install
	Rscript tools/demo.R

# The peers (rstan, BradleyTerry2, PLMIX) are installed for the benchmarks
# only; PEERS_ARGS="--quick" shortens bench/peers.R.
bench: install
	bash tools/install-bench.sh
	for f in bench/*.R; do \
	  if [ "$$f" = bench/peers.R ]; then Rscript "$$f" $(PEERS_ARGS); else Rscript "$$f"; fi || exit 1; \
	done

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

valgrind: lib
	bash tools/valgrind.sh $(LIB)

gctorture: lib
	$(RSCRIPT) tools/gctorture.R --lib $(LIB)

clean:
	rm -rf check fuzz-crashes src/*.o src/*.so demo-strengths.pdf
