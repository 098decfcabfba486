# The two commands of the README, plus a quick incremental build for development.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
TESTBUILD := -Ccmake.define.VYREX_BUILD_TESTS=ON

.PHONY: test dev venv clean fuzz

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

# Coverage-guided fuzzing of the readers, the zip layer, the task-log reads,
# the device-execution scan and the logging side; FUZZ_SECONDS per target.
# Not part of `make test`. What it finds lands in fuzz/out/<target>/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
fuzz: dev
	$(PY) -m pip install -q atheris
	$(PY) fuzz/run.py --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

clean:
	rm -rf build $(VENV)
