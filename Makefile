# The two commands of the README: `make demo` and `make test`.
BUILD ?= build
# Extra CMake options for every build here; CI adds -DDNS_HELPER_WERROR=ON.
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize release-check static bare-root-check bench lint clean \
        FORCE windows-deps windows test-windows release release-test release-deps

all: build

deps:
	@scripts/install-deps.sh

# Configures again whenever CMAKE_FLAGS differ from those of the last configure.
$(BUILD)/cmake-flags: FORCE
	@mkdir -p $(BUILD)
	@echo '$(CMAKE_FLAGS)' | cmp -s - $@ || echo '$(CMAKE_FLAGS)' > $@

$(BUILD)/build.ninja: $(BUILD)/cmake-flags | deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD)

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
	cmake --build build-release
	ctest --test-dir build-release -L unit --output-on-failure

# The static release binaries are built against sysroots that scripts/sysroot.py makes from
# Debian's .deb files (never the machine's own libraries): build-sysroot/ names them and holds
# the chosen versions. DNS_HELPER_VERSIONS=<an earlier release's versions.txt> builds with
# exactly those versions again.
release-deps:
	@scripts/install-release-deps.sh

build-sysroot/choice.json: FORCE | release-deps
	scripts/sysroot.py --out build-sysroot

# The configuration of the static release binaries, for each target (x86_64, aarch64): `make
# static` and scripts/release.sh (`make release`) both build with it, so that build-static/ is
# the release's x86-64 build. Settings an earlier configure left in the cache go back to their
# defaults first, unless CMAKE_FLAGS sets them again.
STATIC_CMAKE_FLAGS = -UDNS_HELPER_DEFAULT_URL -UDNS_HELPER_SANITIZE -UDNS_HELPER_FUZZ -UDNS_HELPER_DEB \
  -UCMAKE_CXX_FLAGS -UCMAKE_EXE_LINKER_FLAGS -DCMAKE_BUILD_TYPE=Release -DDNS_HELPER_FULLY_STATIC=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/linux-sysroot.cmake $(CMAKE_FLAGS)

# The fully static Linux binary (glibc included, -static-pie) of the release archives for
# x86-64: build-static/dns-helper, with its unit and end-to-end tests.
static: deps build-sysroot/choice.json
	cmake -S . -B build-static -G Ninja $(STATIC_CMAKE_FLAGS) -DDNS_HELPER_TARGET=x86_64 \
	  -DDNS_HELPER_SYSROOT=$$(cat build-sysroot/x86_64.sysroot)
	cmake --build build-static

# That binary in a bare root (a chroot, so as root) for each distribution's place of trusted
# roots: no SSL_CERT_* set, a name from /etc/hosts, no NSS module loaded, and DNS query IDs
# that differ between runs without /dev.
bare-root-check: static
	cd tests/bareroot && DNS_HELPER_BIN=$(CURDIR)/build-static/dns-helper \
	  PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_bare_root

# dist/: the static x86-64 and arm64 archives with a bill of materials each, the Windows
# files, the source archive, glibc's source package, the chosen versions and SHA256SUMS (see
# scripts/release.sh).
release: windows-deps build-sysroot/choice.json
	STATIC_CMAKE_FLAGS="$(STATIC_CMAKE_FLAGS)" scripts/release.sh

# The release's checks: the end-to-end suite against both static binaries (arm64 under
# qemu-user), their ELF headers, and a second clone's release, byte for byte the same.
release-test: release
	STATIC_CMAKE_FLAGS="$(STATIC_CMAKE_FLAGS)" scripts/release-test.sh

# Formatting and static checks of our own sources (.clang-format, .clang-tidy).
lint: build
	@WITH_EXTRAS="clang-format clang-tidy" scripts/install-deps.sh
	clang-format --dry-run --Werror src/*.cc src/*/*.cc src/*/*.h tests/unit/*.cc tests/unit/*.h fuzz/*.cc bench/*.c
	ls src/*.cc src/*/*.cc | grep -v 'src/platform/windows' | xargs -P2 -n4 clang-tidy -p $(BUILD) --quiet --warnings-as-errors='*'

# The Windows x86-64 cross-build's compilers, Wine, and its libraries cross-built from Debian's
# sources into ~/.cache/dns-helper (DNS_HELPER_CACHE); see cmake/mingw-w64-x86_64.cmake.
windows-deps:
	@scripts/install-windows-deps.sh
	@scripts/build-windows-deps.sh

# build-windows/dns-helper.exe, cross-built with MinGW-w64.
windows: windows-deps
	cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-windows

# The unit tests and the end-to-end suite against the .exe, under Wine.
test-windows: windows deps
	scripts/test-windows.sh

# Every build directory that a target here or a script in scripts/ makes.
clean:
	rm -rf $(BUILD) build build-asan build-release build-fuzz build-windows build-deb build-static \
	  build-static-arm64 build-sysroot dist

.PHONY: deb deb-check

# The Debian package build-deb/dns-helper_<version>-<revision>_<arch>.deb, checked by lintian;
# DNS_HELPER_DEFAULT_URL=https://... builds in a real default broker.
deb:
	scripts/build-deb.sh

# Installs that package, exercises the installed tool against the demo broker, removes it again.
deb-check: deb
	scripts/deb-check.sh
