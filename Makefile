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
