# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize bench lint clean windows-deps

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
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DDNS_HELPER_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# Formatting and static checks of our own sources (.clang-format, .clang-tidy).
lint: build
	@WITH_EXTRAS="clang-format clang-tidy" scripts/install-deps.sh
	clang-format --dry-run --Werror src/*.cc src/*/*.cc src/*/*.h tests/unit/*.cc fuzz/*.cc bench/*.c
	ls src/*.cc src/*/*.cc | xargs -P2 -n4 clang-tidy -p $(BUILD) --quiet --warnings-as-errors='*'

# The Windows x86-64 cross-build's compilers, Wine, and its libraries cross-built from Debian's
# sources into ~/.cache/dns-helper (DNS_HELPER_CACHE); see cmake/mingw-w64-x86_64.cmake.
windows-deps:
	@scripts/install-windows-deps.sh
	@scripts/build-windows-deps.sh

clean:
	rm -rf $(BUILD) build-asan
