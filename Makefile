# The two commands that do everything on a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all setup build run test test-native test-asan test-fuzz test-ui test-e2e bench format clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

run: build
	./build/bin/kestrune

test: build
	@$(MAKE) --no-print-directory test-native test-ui test-e2e test-asan test-fuzz

test-native:
	ctest --preset default -j $(JOBS)

test-ui: setup
	cd ui && npx vitest run

test-e2e:
	tests/e2e/run.sh build/bin/kestrune

test-asan:
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

test-fuzz:
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)
	@scripts/run-fuzzers build-fuzz/bin $(FUZZ_SECONDS)

bench: build
	@scripts/run-benchmarks

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
