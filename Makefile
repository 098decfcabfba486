# The two commands of the README, plus a quick incremental build for development.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
TESTBUILD := -Ccmake.define.VYREX_BUILD_TESTS=ON

.PHONY: test dev venv clean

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

clean:
	rm -rf build $(VENV)
