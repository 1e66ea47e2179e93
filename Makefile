# make demo: set up, build the extension, run the quick tour.
# make test: set up, build the extension and the C++ tests, ctest + pytest.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
BUILD_DIR := build/dev
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
# The compiler cache stays in ccache's own place (~/.cache/ccache unless
# CCACHE_DIR says otherwise), so `make clean` keeps it. Paths under the checkout
# are hashed relative to it, so a second checkout or work tree reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all setup build tests demo test ctest pytest bench bench-native clean

all: build

setup:
	@tools/setup.sh

# One persistent build directory, configured always with the same options, so
# builds are incremental whichever target came before: `build` makes only the
# extension, `tests` and `bench-native` add their own executables to it.
# pip -v shows CMake's phases and Ninja's steps as they happen.
build: setup
	$(PY) -m pip install -v --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Cbuild.targets=_rozodudo \
	  -Ccmake.define.ROZODUDO_TESTS=ON -Ccmake.define.ROZODUDO_BENCH=ON \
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

clean:
	rm -rf build
