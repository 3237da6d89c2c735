# Thin wrapper over CMake. `make run` and `make test` do all set-up on a fresh
# Debian machine.
BUILD ?= build
PREFIX ?= /usr/local
JOBS ?= 2
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test install package bench fuzz test-asan test-tsan release tidy clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/demo $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

package: build
	cd $(BUILD) && cpack -G DEB

bench: deps
	bench/run

fuzz: deps
	tests/fuzz/run

# The sanitizer suites fail on any report, also one from a daemon started by
# an end-to-end test (scripts/sanitized-ctest).
test-asan:
	$(MAKE) build BUILD=build-asan CMAKE_FLAGS="-DQM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"
	JOBS=$(JOBS) scripts/sanitized-ctest build-asan

# ThreadSanitizer on the threaded paths: the engine (relay, connection safety,
# supervisor, load), reload (the control conversation and live reloads), the
# message writer and its repeat limiter, and the TLS contexts the workers share.
TSAN_TESTS = ^(engine|tls|console)[.]|^sys[.](ControlFrame|ControlSocket|Conversation)[.]|^e2e_test_(engine_|connection_safety|reload|message_flow)
# The one memory-growth case is left out: under ThreadSanitizer the daemon's
# RSS holds the sanitizer's shadow memory and allocator, which still grow after
# hundreds of reloads while the daemon's own memory stays flat (the case runs
# in make test and make test-asan).
TSAN_SKIP = not test_memory_after_100_reloads_stays_within_a_tenth
test-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	PYTEST_ADDOPTS="-k '$(TSAN_SKIP)'" JOBS=$(JOBS) scripts/sanitized-ctest build-tsan -R '$(TSAN_TESTS)'

# The optimised build a packager makes, tests compiled (not run).
release:
	$(MAKE) build BUILD=build-release CMAKE_FLAGS="-DCMAKE_BUILD_TYPE=Release"

# clang-tidy 19: the first release that reads libstdc++ 12's <expected>.
# Asio 1.22 turns its coroutines on for clang only with the old coroutine TS,
# so it is told that they are there; the engine's GCC precompiled header is
# skipped (its header is read as text).
TIDY_ARGS = --extra-arg=-DASIO_HAS_CO_AWAIT=1 --extra-arg=-Wno-ignored-gch \
	--extra-arg=-Wno-unknown-warning-option
tidy: build
	clang-tidy-19 -p $(BUILD) --quiet $(TIDY_ARGS) $$(git ls-files 'src/*.cpp')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-release
