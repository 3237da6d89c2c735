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

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQM_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug"

test-tsan:
	$(MAKE) build BUILD=build-tsan CMAKE_FLAGS="-DQM_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -R '^(engine|tls)[.]|e2e_test_engine'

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
