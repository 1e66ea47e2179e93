# make demo: set up, build the extension, run the quick tour.
# make test: set up, build the extension and the C++ tests, ctest + pytest.
# make test-asan: the same under AddressSanitizer and UndefinedBehaviorSanitizer.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/dev
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
# The compiler cache stays in ccache's own place (~/.cache/ccache unless
# CCACHE_DIR says otherwise), so `make clean` keeps it. Paths under the checkout
# are hashed relative to it, so a second checkout or work tree reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all setup build tests demo test ctest pytest test-asan bench bench-native bench-native-smoke clean

all: build

setup:
	@tools/setup.sh

# One persistent build directory, configured always with the same options, so
# builds are incremental whichever target came before: `build` makes only the
# extension, `tests` and `bench-native` add their own executables to it.
# pip -v shows CMake's phases and Ninja's steps as they happen.
# WERROR=1 makes every compiler warning an error (never by default: a newer
# compiler's new warning must not stop a build); a switch of it rebuilds all.
build: setup
	$(PY) -m pip install -v --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Cbuild.targets=_rozodudo \
	  -Ccmake.define.ROZODUDO_TESTS=ON -Ccmake.define.ROZODUDO_BENCH=ON \
	  -Ccmake.define.ROZODUDO_WERROR=$(if $(filter 1,$(WERROR)),ON,OFF) \
	  -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache .

tests: build
	$(VENV)/bin/cmake --build $(BUILD_DIR) --target core_tests

demo: build
	$(PY) examples/quickstart.py

ctest: tests
	$(VENV)/bin/ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CMAKE_BUILD_PARALLEL_LEVEL)

pytest: build
	$(PY) -m pytest tests/python

test: ctest pytest

# The extension and the C++ tests under AddressSanitizer and UndefinedBehavior-
# Sanitizer, in a build folder of their own; the package goes to a folder of its
# own too, put first on the path, so .venv keeps the ordinary build. Not part of
# `make test` nor CI: it takes several times as long.
# - The interpreter is not built with the sanitizer: its runtime is preloaded,
#   with the C++ library, whose throw it must find when it starts.
# - CPython keeps objects it still holds at exit: leaks are not checked.
# - Python's own allocator hands out blocks of its arenas that ASan cannot see:
#   it uses malloc instead, so a freed object read from C++ is caught too.
# - An allocation too large for the process is refused (MemoryError), as without
#   the sanitizer, not reported.
# - Address reports go to files, one per process (a child's too): any report
#   fails the run. The undefined-behaviour runtime beside ASan's writes to
#   stderr only, and ends the process: pytest captures Python's streams alone,
#   so that a report of its own process, which then dies, is still shown.
# - Tests that cap the address space are skipped (ROZODUDO_SANITIZED, read in
#   tests/python/shared.py): the sanitizer's shadow reserves terabytes of it.
#   So are the few the runtime cannot follow: forks beside threads that
#   allocate (its allocator has no fork handler), and threads that used Polars
#   ended by the interpreter at exit (Polars' allocator, cleaning up after
#   them, writes on the stack they left poisoned).
# ASAN_PYTEST='tests/python/test_x.py -k name' runs fewer Python tests.
ASAN_DIR := build/asan
ASAN_PYTEST ?= tests/python
ASAN_REPORTS := $(CURDIR)/$(ASAN_DIR)/reports
ASAN_ENV = ROZODUDO_SANITIZED=1 PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:log_path=$(ASAN_REPORTS)/asan \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_PYTHON = $(ASAN_ENV) PYTHONPATH=$(CURDIR)/$(ASAN_DIR)/package \
  LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" $(PY)
test-asan: setup
	$(PY) -m pip install -v --no-build-isolation --no-deps --upgrade --target $(ASAN_DIR)/package \
	  -Cbuild-dir=$(ASAN_DIR) -Cbuild.targets=_rozodudo -Ccmake.build-type=RelWithDebInfo \
	  -Ccmake.define.ROZODUDO_TESTS=ON -Ccmake.define.ROZODUDO_SANITIZE=ON \
	  -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache .
	$(VENV)/bin/cmake --build $(ASAN_DIR) --target core_tests
	rm -rf $(ASAN_REPORTS) && mkdir -p $(ASAN_REPORTS)
	$(ASAN_PYTHON) -c 'import rozodudo._rozodudo as m, sys; m.__file__.startswith("$(CURDIR)/$(ASAN_DIR)/") or sys.exit("not the sanitized build: " + m.__file__)'
	@status=0; \
	$(ASAN_ENV) $(VENV)/bin/ctest --test-dir $(ASAN_DIR) --output-on-failure -j $(CMAKE_BUILD_PARALLEL_LEVEL) || status=1; \
	$(ASAN_PYTHON) -m pytest -p no:cacheprovider --capture=sys $(ASAN_PYTEST) || status=1; \
	for report in $(ASAN_REPORTS)/*; do [ -e "$$report" ] || continue; echo "== $$report"; cat "$$report"; status=1; done; \
	exit $$status

bench: build
	@$(PY) -m pip install -q -r requirements-bench.txt || echo "some peers did not install; their columns stay empty"
	$(PY) benchmarks/run.py
	$(PY) benchmarks/memory.py

# The C++ benchmarks of the core alone, each at its default size; BENCH_ONLY=word
# runs those whose name holds the word.
bench-native: build
	$(VENV)/bin/cmake --build $(BUILD_DIR) --target native_benchmarks
	@for b in $(BUILD_DIR)/*_bench; do \
	  case "$$(basename $$b)" in *"$$BENCH_ONLY"*) echo "== $$(basename $$b)"; $$b || exit 1;; esac; \
	done

# The same, each once at a small size (seconds in all): CI runs it, so that a
# benchmark that no longer builds or runs fails there. Its figures mean nothing.
bench-native-smoke:
	@BENCH_SMOKE=1 $(MAKE) --no-print-directory bench-native

clean:
	rm -rf build
