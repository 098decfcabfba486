# The commands of the README, plus a quick incremental build for development.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
TESTBUILD := -Ccmake.define.VYREX_BUILD_TESTS=ON
SAMPLE := build/sample
PORT   ?= 8080
# Extra pytest arguments, e.g. PYTEST_ARGS=tests/xunit_reader to run one area;
# the suite runs in PYTEST_JOBS worker processes (pytest-xdist; auto: one a CPU,
# 0: in pytest's own process).
PYTEST_ARGS ?=
PYTEST_JOBS ?= auto
PYTEST := pytest -q -p no:cacheprovider -n $(PYTEST_JOBS)

.PHONY: test dev venv view bench sanitize test-dbg fuzz format clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip

venv: $(PY)

# A clean install of the package with its test extra, then every test.
test: $(PY)
	$(PY) -m pip install -q $(TESTBUILD) '.[test]'
	$(PY) -m $(PYTEST) $(PYTEST_ARGS)

# Incremental rebuild into the venv (keeps the CMake build directory).
dev: $(PY)
	$(PY) -m pip install -q scikit-build-core==1.2.0 nanobind==3.1.0 'lxml>=4.9'
	$(PY) -m pip install -q --no-build-isolation $(TESTBUILD) '.[test]'

# The viewer on a sample job: a job archive written with the package's own
# task-log handler and a native results document, served on port $(PORT) (8080).
view: $(PY)
	$(PY) -m pip install -q .
	$(PY) tools/sample_job.py $(SAMPLE)
	$(VENV)/bin/vyrex logs view $(SAMPLE)/sample-nightly.zip --port $(PORT)

# Every benchmark at a size that runs in a few minutes, then one table of ratios
# against targets. picologging is a baseline of the logging bench only, never a
# dependency of the package.
bench: dev
	$(PY) -m pip install -q picologging==0.9.3
	$(PY) bench/run_all.py

# The whole package built with AddressSanitizer and UndefinedBehaviorSanitizer
# (own build directory and venv), and every test run on it, on CPython's debug
# interpreter (Debian's python3.11-dbg): its own assertions check reference
# counts and the C API's rules on every call, so a slot that returns a result
# with an error set, or an object released once too often, aborts the run.
# The modules are built against its headers without NDEBUG, so the checks
# inlined from them run too. The interpreter is not instrumented: the
# sanitizer runtime is preloaded, Python objects are allocated with malloc so
# that their misuse is seen too, and leak detection is off (the interpreter
# does not free everything at exit). Any report stops the run with a failure,
# also one from a child process whose exit a test tolerates: reports are
# written to build/asan/reports and any file there fails the run. Tests that
# cannot run with the runtime preloaded (a real browser) skip themselves when
# VYREX_SANITIZER is set; `make test-dbg` runs them on the debug interpreter.
# The dependencies' wheels are built for the release interpreter; those with a
# pure-Python fallback use it (their C parts crash the debug interpreter).
DBG_PYTHON := python3.11-dbg
DBG_ENV := AIOHTTP_NO_EXTENSIONS=1 MULTIDICT_NO_EXTENSIONS=1 YARL_NO_EXTENSIONS=1 FROZENLIST_NO_EXTENSIONS=1 \
	PROPCACHE_NO_EXTENSIONS=1
ASAN_VENV := .venv-asan
ASAN_PY   := $(ASAN_VENV)/bin/python
SANITIZE_REPORTS := $(CURDIR)/build/asan/reports
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1
SANITIZE_BUILD := -Cbuild-dir=build/asan -Ccmake.build-type=Debug -Ccmake.define.CMAKE_CXX_FLAGS_DEBUG="-O1" \
	-Ccmake.define.CMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" \
	-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
	-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined"

$(ASAN_PY):
	$(DBG_PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_PY) -m pip install -q --upgrade pip

sanitize: $(ASAN_PY)
	$(ASAN_PY) -m pip install -q scikit-build-core==1.2.0 nanobind==3.1.0 'lxml>=4.9'
	$(ASAN_PY) -m pip install -q --no-build-isolation $(TESTBUILD) $(SANITIZE_BUILD) '.[test]'
	rm -rf $(SANITIZE_REPORTS) && mkdir -p $(SANITIZE_REPORTS)
	status=0; \
	LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" PYTHONMALLOC=malloc VYREX_SANITIZER=1 \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=0:exitcode=99:log_path=$(SANITIZE_REPORTS)/asan \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:exitcode=98:log_path=$(SANITIZE_REPORTS)/ubsan \
	$(DBG_ENV) $(ASAN_PY) -m $(PYTEST) $(PYTEST_ARGS) || status=$$?; \
	if [ -n "$$(ls -A $(SANITIZE_REPORTS))" ]; then cat $(SANITIZE_REPORTS)/*; echo "sanitizer reports in $(SANITIZE_REPORTS)" >&2; exit 1; fi; \
	exit $$status

# Every test on the debug interpreter alone (own build directory and venv),
# the browser tests included.
DBG_VENV  := .venv-dbg
DBG_PY    := $(DBG_VENV)/bin/python
DBG_BUILD := -Cbuild-dir=build/dbg -Ccmake.build-type=Debug -Ccmake.define.CMAKE_CXX_FLAGS_DEBUG="-O2 -g1"

$(DBG_PY):
	$(DBG_PYTHON) -m venv $(DBG_VENV)
	$(DBG_PY) -m pip install -q --upgrade pip

test-dbg: $(DBG_PY)
	$(DBG_PY) -m pip install -q scikit-build-core==1.2.0 nanobind==3.1.0 'lxml>=4.9'
	$(DBG_PY) -m pip install -q --no-build-isolation $(TESTBUILD) $(DBG_BUILD) '.[test]'
	$(DBG_ENV) $(DBG_PY) -m $(PYTEST) $(PYTEST_ARGS)

# Coverage-guided fuzzing of the readers, the zip layer, the task-log reads,
# the device-execution scan and the logging side; FUZZ_SECONDS per target.
# Not part of `make test`. What it finds lands in fuzz/out/<target>/.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?=
fuzz: dev
	$(PY) -m pip install -q atheris
	$(PY) fuzz/run.py --seconds $(FUZZ_SECONDS) --jobs $(FUZZ_JOBS) $(FUZZ_TARGETS)

# One formatting for every C++ file (.clang-format), with a pinned clang-format
# from the package index so that every machine formats alike.
format: $(PY)
	$(PY) -m pip install -q clang-format==18.1.8
	git ls-files '*.cpp' '*.hpp' | xargs $(VENV)/bin/clang-format -i

clean:
	rm -rf build $(VENV) $(ASAN_VENV) $(DBG_VENV)
