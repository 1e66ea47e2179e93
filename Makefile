# make demo: set up, build, run the quick tour.  make test: set up, build, ctest + pytest.
SHELL := /bin/bash
PY := .venv/bin/python
BUILD_DIR := build/dev
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)
export CCACHE_DIR ?= $(CURDIR)/build/ccache

.PHONY: all setup build demo test ctest pytest bench clean

all: build

setup:
	@tools/setup.sh

# scikit-build-core builds into a persistent directory, so rebuilds are incremental;
# the same build also holds the GoogleTest suite for ctest.
build: setup
	@$(PY) -m pip install -q --no-build-isolation --no-deps \
	  -Cbuild-dir=$(BUILD_DIR) -Ccmake.define.ROZODUDO_TESTS=ON \
	  -Ccmake.define.CMAKE_CXX_COMPILER_LAUNCHER=ccache .

demo: build
	$(PY) examples/quickstart.py

ctest: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(CMAKE_BUILD_PARALLEL_LEVEL)

pytest: build
	$(PY) -m pytest tests/python

test: ctest pytest

bench: build
	@$(PY) -m pip install -q -r requirements-bench.txt || echo "some peers did not install; their columns stay empty"
	$(PY) benchmarks/run.py
	$(PY) benchmarks/memory.py

clean:
	rm -rf build
