# One command per job; each finds CPython 3.12 by itself and works in .venv.
VENV      ?= .venv
PY        := $(VENV)/bin/python
PYTEST_ARGS ?=
# Our own builds treat compiler warnings as errors (a user's pip install does not).
WERROR    := -Ccmake.define.CHROMATRAIL_WERROR=ON
# The test builds make the probe module: its tests must run, not be skipped.
REQUIRE_PROBE := CHROMATRAIL_REQUIRE_PROBE=1

.PHONY: test install venv clean bench

# $(call make-venv,DIR): makes the virtual environment DIR with CPython 3.12, anew when it
# was made by another Python. The interpreter is looked for only then.
define make-venv
	@if ! $(1)/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then \
	    if [ -e $(1) ]; then \
	        found=$$($(1)/bin/python -c 'import platform; print(platform.python_version())' 2>/dev/null) || found="no working Python"; \
	        echo "$(1) was made by another Python ($$found), not CPython 3.12: making it anew"; \
	        rm -rf $(1); \
	    fi; \
	    python312=$$(tools/find-python312) || exit 1; \
	    echo "$$python312 -m venv $(1)"; \
	    "$$python312" -m venv $(1) && $(1)/bin/python -m pip install --quiet --upgrade pip; \
	fi
endef

venv:
	$(call make-venv,$(VENV))

# Builds the extension modules and installs them with the test dependencies; the test
# build also makes the probe module _chromatrail_probe, in a build directory of its own so
# that a plain `pip install .` never picks up the option from the CMake cache.
INSTALL_EXTRAS ?= test
install: venv
	$(PY) -m pip install --quiet ".[$(INSTALL_EXTRAS)]" -Ccmake.define.CHROMATRAIL_TEST_PROBES=ON $(WERROR) \
		-Cbuild-dir="build/test-{wheel_tag}"

test: install
	$(REQUIRE_PROBE) $(PY) -m pytest $(PYTEST_ARGS)

# Benchmark of the off-line tools (ns per spin against a plain-Python baseline and the bare calls
# of the spin source, bare_calls of the probe module that `install` builds).
BENCH_ARGS ?=
bench: install
	$(PY) bench/bench_offline.py $(BENCH_ARGS)

# The longest stall of a 1 ms ticker thread during an estimate, by spin source.
GIL_ARGS ?=
.PHONY: bench-gil
bench-gil: install
	$(PY) bench/ticker_stall.py $(GIL_ARGS)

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
.PHONY: test-sanitize asan-venv
asan-venv:
	$(call make-venv,$(ASAN_VENV))

test-sanitize: asan-venv
	$(ASAN_PY) -m pip install --quiet ".[test]" -Cbuild-dir=build/sanitize $(WERROR) \
	    -Ccmake.define.CHROMATRAIL_SANITIZE=ON -Ccmake.define.CHROMATRAIL_TEST_PROBES=ON -Ccmake.build-type=RelWithDebInfo $(SANITIZE_PIP_ARGS)
	$(REQUIRE_PROBE) LD_PRELOAD="$(ASAN_LIB)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	    $(ASAN_PY) -m pytest -p no:cacheprovider $(PYTEST_ARGS)

# Static checks: clang-tidy over every module source and clang-format on all C++ files.
LINT_BUILD := build/lint
CXX_SOURCES = $(shell git ls-files '*.cpp')
CXX_FILES   = $(shell git ls-files '*.cpp' '*.hpp')
# clang-tidy counts on stderr the warnings it leaves out ("N warnings generated."): only those
# lines are dropped; findings and errors still show and still fail the target.
.PHONY: lint
lint: venv
	$(PY) -m pip install --quiet "cmake>=3.26" ninja
	$(VENV)/bin/cmake -S . -B $(LINT_BUILD) -G Ninja -DPython_EXECUTABLE="$$(realpath -s $(PY))" \
	    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCHROMATRAIL_TEST_PROBES=ON -DCHROMATRAIL_WERROR=ON >/dev/null
	@echo "clang-tidy --quiet -p $(LINT_BUILD) ..."
	@status=0; clang-tidy --quiet -p $(LINT_BUILD) $(CXX_SOURCES) 2>$(LINT_BUILD)/clang-tidy.stderr || status=$$?; \
	    grep -Ev '^[0-9]+ warnings? generated\.$$' $(LINT_BUILD)/clang-tidy.stderr >&2; \
	    exit $$status
	clang-format --dry-run -Werror $(CXX_FILES)

# The engine (engine/, which needs no Python) and capi/unwind.hpp, compiled for Windows by
# Debian's mingw-w64 (g++-mingw-w64-x86-64) with the warnings and the optimisation of our own
# release builds (CMakeLists.txt's CHROMATRAIL_WARNINGS): each source, and each header on its own.
MINGW_CXX   ?= x86_64-w64-mingw32-g++
CROSS_BUILD := build/cross-engine
CROSS_FLAGS := -std=c++20 -O3 -DNDEBUG -Wall -Wextra -Wpedantic -ffp-contract=off -fno-fast-math -Werror -I.
.PHONY: cross-engine
cross-engine:
	@mkdir -p $(CROSS_BUILD)
	@set -e; for source in $(shell git ls-files 'engine/*.cpp'); do \
	    echo "$(MINGW_CXX) -c $$source"; \
	    $(MINGW_CXX) $(CROSS_FLAGS) -c $$source -o $(CROSS_BUILD)/$$(basename $$source).o; \
	done
	@set -e; for header in $(shell git ls-files 'engine/*.hpp') capi/unwind.hpp; do \
	    echo "$(MINGW_CXX) -c $$header (on its own)"; \
	    echo "#include \"$$header\"" | $(MINGW_CXX) $(CROSS_FLAGS) -x c++ -c - -o $(CROSS_BUILD)/$$(basename $$header).o; \
	done

.PHONY: bench-odds

# Exact odds against the sampled estimates, and the la partage solve against SciPy's spsolve
# (the bench extra): figures of one run (not a timed test); BENCH_ODDS_ARGS=--horizon times the
# session in time and the search's reliability alone, --startup the start of the commands alone.
BENCH_ODDS_ARGS ?=
bench-odds: INSTALL_EXTRAS = test,bench
bench-odds: install
	$(PY) -u bench/bench_odds.py $(BENCH_ODDS_ARGS)

# The README's main command: plays Chromatrail once at the simulated casino (DEMO_ARGS="--help").
DEMO_ARGS ?=
.PHONY: demo
demo: venv
	$(PY) -m pip install --quiet ".[demo]" $(WERROR)
	$(PY) -m spinward_sim.demo $(DEMO_ARGS)
