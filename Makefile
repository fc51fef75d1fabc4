# The two commands that do everything on a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all setup build build-app run test check-format tidy test-native asan-build test-asan fuzz-build test-fuzz test-ui test-e2e bench format clean

all: build

setup:
	@scripts/setup

# `$(call timed,NAME,COMMAND)` runs COMMAND and then prints how long it took, so a slow
# `make test` shows which stage to look at.
timed = start=$$(date +%s); $(2); status=$$?; t=$$(( $$(date +%s) - start )); \
	echo "stage $(1): $$((t / 60))m$$((t % 60))s"; exit $$status

build: setup
	@$(call timed,build,cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS))

# What the program and the end-to-end cases run, without the unit tests and benchmarks.
APP_TARGETS := kestrune kestrune-service kestrune-invoke kestrune_drag_source
build-app: setup
	@$(call timed,build-app,cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS) --target $(APP_TARGETS))

# The program talks to the maker's service at 127.0.0.1:8787 by default: start a local one
# there (data under build/service-data/) unless something already answers, and stop it again
# when the program ends.
SERVICE_DATA := build/service-data

run: build-app
	@mkdir -p $(SERVICE_DATA)/files
	@scripts/make-ffmpeg-package $(SERVICE_DATA)/files
	@svc=; \
	if ! (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; then \
	  build/bin/kestrune-service --listen 127.0.0.1:8787 --db $(SERVICE_DATA)/service.db \
	    --files $(SERVICE_DATA)/files >$(SERVICE_DATA)/service.log 2>&1 & svc=$$!; \
	  for i in $$(seq 100); do \
	    grep -q '^listening on' $(SERVICE_DATA)/service.log 2>/dev/null && break; \
	    kill -0 $$svc 2>/dev/null || { echo "kestrune-service did not start:"; cat $(SERVICE_DATA)/service.log; exit 1; }; \
	    sleep 0.1; \
	  done; \
	  echo "kestrune-service on http://127.0.0.1:8787 (data in $(SERVICE_DATA), log in $(SERVICE_DATA)/service.log)"; \
	fi; \
	trap 'if [ -n "$$svc" ]; then kill $$svc 2>/dev/null; wait $$svc 2>/dev/null; fi' EXIT; \
	trap 'exit 130' INT TERM; \
	./build/bin/kestrune

# The unit tests build and run once, in the sanitized tree: the same cases as test-native, which
# would compile them all a second time.
test: build-app
	@$(MAKE) --no-print-directory check-format test-ui
	@# The end-to-end cases mostly wait on the window: meanwhile the sanitized and fuzz trees
	@# build and clang-tidy reads the sources, at low priority so the window is not held up.
	@$(MAKE) --no-print-directory -j4 --output-sync=target NICE="nice -n 10" test-e2e tidy asan-build fuzz-build
	@$(MAKE) --no-print-directory test-asan test-fuzz

check-format:
	@$(call timed,check-format,scripts/check-format)

tidy:
	@$(call timed,tidy,scripts/run-tidy build)

test-native:
	@$(call timed,test-native,cmake --preset default >/dev/null && cmake --build --preset default -j $(JOBS) && ctest --preset default -j $(JOBS))

test-ui: setup
	@$(call timed,test-ui,cd ui && npm run lint && npx vitest run)

test-e2e:
	@$(call timed,test-e2e,tests/e2e/run.sh build/bin/kestrune)

asan-build:
	@$(call timed,asan-build,cmake --preset asan >/dev/null && $(NICE) cmake --build --preset asan -j $(JOBS))

test-asan: asan-build
	@$(call timed,test-asan,ctest --preset asan -j $(JOBS))

fuzz-build:
	@$(call timed,fuzz-build,cmake --preset fuzz >/dev/null && $(NICE) cmake --build --preset fuzz -j $(JOBS))

test-fuzz: fuzz-build
	@$(call timed,test-fuzz,scripts/run-fuzzers build-fuzz/bin $(FUZZ_SECONDS))

bench: build
	@scripts/run-benchmarks

format:
	@git ls-files -z '*.cpp' '*.hpp' '*.c' '*.h' | xargs -0 clang-format -i

clean:
	rm -rf build build-asan build-fuzz
