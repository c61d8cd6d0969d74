# One command per job; each finds CPython 3.12 by itself and works in .venv.
VENV      ?= .venv
PYTHON312 := $(shell tools/find-python312)
PY        := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: test install venv clean bench

venv: $(PY)

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Builds both extension modules and installs them with the test dependencies; the test
# build also makes the probe module _chromatrail_probe, in a build directory of its own so
# that a plain `pip install .` never picks up the option from the CMake cache.
install: $(PY)
	$(PY) -m pip install --quiet ".[test]" -Ccmake.define.CHROMATRAIL_TEST_PROBES=ON \
		-Cbuild-dir="build/test-{wheel_tag}"

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

# Benchmark of the off-line tools (ns per spin against a plain-Python baseline and the floor).
BENCH_ARGS ?=
bench: install
	$(PY) bench/bench_offline.py $(BENCH_ARGS)

clean:
	rm -rf build $(VENV)

# The whole suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer.
# The interpreter itself is not instrumented: its allocations go through malloc so that
# ASan sees every block, and leak detection is off for the interpreter's own allocations.
ASAN_VENV := .venv-asan
ASAN_PY   := $(ASAN_VENV)/bin/python
# libstdc++ is preloaded with the runtime so that ASan finds the real __cxa_throw for the
# C++ extensions (ours and the test dependencies') loaded later.
ASAN_LIB   = $(shell $(CXX) -print-file-name=libasan.so) $(shell $(CXX) -print-file-name=libstdc++.so)
.PHONY: test-sanitize
$(ASAN_PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found"; exit 1; }
	$(PYTHON312) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install --quiet --upgrade pip

test-sanitize: $(ASAN_PY)
	$(ASAN_PY) -m pip install --quiet ".[test]" -Cbuild-dir=build/sanitize \
	    -Ccmake.define.CHROMATRAIL_SANITIZE=ON -Ccmake.define.CHROMATRAIL_TEST_PROBES=ON -Ccmake.build-type=RelWithDebInfo $(SANITIZE_PIP_ARGS)
	LD_PRELOAD="$(ASAN_LIB)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    $(ASAN_PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# Static checks: clang-tidy over every module source and clang-format on all C++ files.
LINT_BUILD := build/lint
CXX_SOURCES = $(shell git ls-files '*.cpp')
CXX_FILES   = $(shell git ls-files '*.cpp' '*.hpp')
.PHONY: lint
lint: $(PY)
	$(PY) -m pip install --quiet "cmake>=3.26" ninja
	$(VENV)/bin/cmake -S . -B $(LINT_BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCHROMATRAIL_TEST_PROBES=ON >/dev/null
	clang-tidy --quiet -p $(LINT_BUILD) $(CXX_SOURCES)
	clang-format --dry-run -Werror $(CXX_FILES)
.PHONY: bench-odds

# Exact odds against the sampled estimates: ratios of one run (not a timed test).
bench-odds: install
	$(PY) -u bench/bench_odds.py

# The README's main command: plays Chromatrail once at the simulated casino (DEMO_ARGS="--help").
DEMO_ARGS ?=
.PHONY: demo
demo: $(PY)
	$(PY) -m pip install --quiet ".[demo]"
	$(PY) -m spinward_sim.demo $(DEMO_ARGS)
