# Kelvora: the two set-up commands are `make run` and `make test`.
JOBS ?= $(shell nproc)
RELEASE_DIR := build
TEST_DIR := build/test
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 20

.PHONY: all deps test-deps check-deps build run test pytest fuzz bench docs clean

all: build

deps:
	@scripts/deps

test-deps:
	@scripts/deps --test

# Installs nothing: names what is missing and how to get it.
check-deps:
	@scripts/deps --check

# Optimised build of the programs, the plug-ins and the benchmarks. It installs nothing (that
# is `make deps`, or the two set-up commands `make run` and `make test`, which install first).
build: check-deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

run: deps
	@$(MAKE) --no-print-directory build
	./$(RELEASE_DIR)/bin/kelvorav20

# Test build: AddressSanitizer and UndefinedBehaviorSanitizer on every target except the
# plain plug-in copies that the external numeric environment loads.
test: test-deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVORA_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@$(MAKE) --no-print-directory fuzz
	@cd $(TEST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600 -LE python
	@$(MAKE) --no-print-directory pytest

# The Python package's pytest files (one CTest test each), after the C++ tests.
pytest:
	@cd $(TEST_DIR) && ctest -j $(JOBS) --output-on-failure --timeout 600 -L python --no-tests=error

# libFuzzer targets need clang; each runs for a short, bounded time.
fuzz: test-deps
	@if command -v clang++ >/dev/null; then \
	  cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
	        -DCMAKE_C_COMPILER=clang -DKELVORA_FUZZ=ON -DKELVORA_TESTS=OFF \
	        -DKELVORA_FUZZ_SECONDS=$(FUZZ_SECONDS) >/dev/null && \
	  cmake --build $(FUZZ_DIR) -j $(JOBS) && \
	  (cd $(FUZZ_DIR) && ctest -j $(JOBS) --output-on-failure); \
	else echo "clang++ not found: fuzz targets skipped"; fi

# The documentation site, into build/docs/html: warnings are errors, every cross-reference is
# checked. Its reference pages run the release build's program and import its package, so every
# page is read again each time (-E): a page whose source did not change may still be stale.
docs: build
	@KELVORA_BIN=$(CURDIR)/$(RELEASE_DIR)/bin PYTHONPATH=$(CURDIR)/$(RELEASE_DIR)/python PYTHONDONTWRITEBYTECODE=1 \
	  /usr/bin/python3 -m sphinx -E -W --keep-going -n -q -b html -d $(RELEASE_DIR)/docs/doctrees \
	  docs $(RELEASE_DIR)/docs/html

bench: build
	@for b in $(RELEASE_DIR)/bin/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
