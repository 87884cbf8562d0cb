# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
# Extra CMake options for every build here; CI adds -DDNS_HELPER_WERROR=ON.
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize release-check bench lint clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/build.ninja:
	@scripts/install-deps.sh
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	ninja -C $(BUILD)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j2

demo: build
	scripts/demo.sh

# Speed and memory against curl and a minimal C client, on 127.0.0.1 (see bench/run.py).
bench: build
	@WITH_EXTRAS="hyperfine curl time" scripts/install-deps.sh
	python3 bench/run.py

# The whole suite once more under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DDNS_HELPER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

# The build a packager makes (-O3, no debug information), with the unit tests: the
# optimiser warns about things that the default build never shows it.
release-check: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	ninja -C build-release
	ctest --test-dir build-release -L unit --output-on-failure

# Formatting and static checks of our own sources (.clang-format, .clang-tidy).
lint: build
	@WITH_EXTRAS="clang-format clang-tidy" scripts/install-deps.sh
	clang-format --dry-run --Werror src/*.cc src/*/*.cc src/*/*.h tests/unit/*.cc fuzz/*.cc bench/*.c
	ls src/*.cc src/*/*.cc | xargs -P2 -n4 clang-tidy -p $(BUILD) --quiet --warnings-as-errors='*'

clean:
	rm -rf $(BUILD) build-asan build-release
