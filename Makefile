# One command per job; each finds CPython 3.12 by itself and works in .venv.
VENV      ?= .venv
PYTHON312 := $(shell tools/find-python312)
PY        := $(VENV)/bin/python
PYTEST_ARGS ?=

.PHONY: test install venv clean

venv: $(PY)

$(PY):
	@test -n "$(PYTHON312)" || { echo "CPython 3.12 not found"; exit 1; }
	$(PYTHON312) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

# Builds both extension modules and installs them with the test dependencies.
install: $(PY)
	$(PY) -m pip install --quiet ".[test]"

test: install
	$(PY) -m pytest $(PYTEST_ARGS)

clean:
	rm -rf build $(VENV)

.PHONY: bench-odds

# Exact odds against the sampled estimates: ratios of one run (not a timed test).
bench-odds: install
	$(PY) -u bench/bench_odds.py
