# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize bench lint clean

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

clean:
	rm -rf $(BUILD) build-asan build-deb

.PHONY: deb deb-check

# The Debian package build-deb/dns-helper_<version>-<revision>_<arch>.deb, checked by lintian;
# DNS_HELPER_DEFAULT_URL=https://... builds in a real default broker.
deb:
	scripts/build-deb.sh

# Installs that package, exercises the installed tool against the demo broker, removes it again.
deb-check: deb
	scripts/deb-check.sh
