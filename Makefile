# The commands of the README, plus a quick incremental build for development.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
TESTBUILD := -Ccmake.define.VYREX_BUILD_TESTS=ON

SAMPLE := build/sample

.PHONY: test dev venv view bench clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

# A clean install of the package with its test extra, then every test.
test: $(PY)
	$(PY) -m pip install -q $(TESTBUILD) '.[test]'
	$(PY) -m pytest -q

# Incremental rebuild into the venv (keeps the CMake build directory).
dev: $(PY)
	$(PY) -m pip install -q scikit-build-core==1.2.0 nanobind==3.1.0 'lxml>=4.9'
	$(PY) -m pip install -q --no-build-isolation $(TESTBUILD) '.[test]'

# The viewer on a sample job: a job archive written with the package's own
# task-log handler and a native results document, served on port 8080.
view: $(PY)
	$(PY) -m pip install -q .
	$(PY) tools/sample_job.py $(SAMPLE)
	$(VENV)/bin/vyrex logs view $(SAMPLE)/sample-nightly.zip --port 8080

# Every benchmark at a size that runs in a few minutes, then one table of ratios
# against targets. picologging is a baseline of the logging bench only, never a
# dependency of the package.
bench: dev
	$(PY) -m pip install -q picologging==0.9.3
	$(PY) bench/run_all.py

clean:
	rm -rf build $(VENV)
