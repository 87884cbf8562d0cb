# Every entry point of the project, and the only one: each target names what must come first,
# then runs one CMake workflow (CMakePresets.json holds the configuration of every build) or one
# script. All ordering lives here; no script runs make.
#
# The README's two commands are `make demo` and `make test`. CI=1 (which .ci/run sets) builds
# with the presets' ci- variants, where compiler warnings are errors.
PRESET = $(if $(CI),ci-,)
export PYTHONDONTWRITEBYTECODE := 1
FUZZ_SECONDS ?= 60

.PHONY: all deps deps-lint deps-bench deps-fuzz deps-deb deps-release deps-packages deps-debs build test demo sanitize \
        release-check bench lint fuzz sysroot static static-arm64 bare-root-check windows-deps windows \
        test-windows release release-test packages-check release-reproducible packages-before packages-unchanged \
        deb debs debs-test clean

all: build

# The Debian packages each kind of work needs (scripts/deps.sh names them by profile).
deps: ; scripts/deps.sh dev
deps-lint: ; scripts/deps.sh lint
deps-bench: ; scripts/deps.sh bench
deps-fuzz: ; scripts/deps.sh fuzz
deps-deb: ; scripts/deps.sh deb
deps-release: ; scripts/deps.sh release
deps-packages: ; scripts/deps.sh packages
deps-debs: ; scripts/deps.sh debs

# The developer's build (build/dns-helper); the whole suite; the demo against a local broker.
build: deps ; cmake --preset $(PRESET)dev && cmake --build --preset $(PRESET)dev
test: deps ; cmake --workflow --preset $(PRESET)dev
demo: build ; scripts/demo.sh

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps ; cmake --workflow --preset $(PRESET)asan
# A packager's build (-O3, no debug information) with its unit tests: the optimiser warns about
# things the default build never shows it.
release-check: deps ; cmake --workflow --preset $(PRESET)release-check
# Speed and memory against curl and a minimal C client, on 127.0.0.1 (bench/run.py).
bench: build deps-bench ; python3 bench/run.py
# Formatting and static checks of our own sources (.clang-format, .clang-tidy).
lint: build deps-lint ; tests/lint.sh build
# Each libFuzzer target for FUZZ_SECONDS on its seed corpus.
fuzz: deps-fuzz ; cmake --workflow --preset $(PRESET)fuzz && fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# The sysroots of the static Linux builds, made from Debian's .deb files, never the machine's
# libraries; build-sysroot/ names them and holds the chosen versions. DNS_HELPER_VERSIONS=<an
# earlier release's versions.txt> chooses exactly those versions again.
sysroot: deps-release ; scripts/sysroot.py --out build-sysroot
# The fully static binaries (glibc included, static PIEs) of the release archives. Configured
# afresh each time: another choice of versions is another sysroot, where every library must be
# found again (unchanged flags rebuild nothing).
static: sysroot ; cmake --workflow --preset $(PRESET)static-x86_64 --fresh
static-arm64: sysroot ; cmake --workflow --preset $(PRESET)static-aarch64 --fresh
# The x86-64 one in a bare root (a chroot, so as root) for each distribution's place of trusted
# roots: no SSL_CERT_* set, a name from /etc/hosts, no NSS module loaded, DNS query IDs that
# differ between runs without /dev.
bare-root-check: static ; cd tests && DNS_HELPER_BIN=$(CURDIR)/build-static/dns-helper python3 -m unittest -v bareroot.test_bare_root

# The Windows x86-64 cross-build (MinGW-w64), its libraries cross-built from Debian's sources
# into the cache (scripts/build-windows-deps.sh), and its tests and release files under Wine.
windows-deps: ; scripts/deps.sh windows && scripts/build-windows-deps.sh
windows: windows-deps ; cmake --workflow --preset $(PRESET)windows
test-windows: deps windows ; tests/windows/run.sh build-windows

# dist/: the static x86-64 and arm64 archives with their bills of materials, the RPMs and the
# container image made from them, the .deb of each Debian release, the Windows files, the
# source archive, glibc's source package, the chosen versions and SHA256SUMS.
release: static static-arm64 windows debs deps-packages ; scripts/release.sh dist
# The release's checks: ELF headers, the end-to-end suite against both static binaries (arm64
# under qemu-user), the bills of materials.
release-test: deps release ; tests/release/run.sh dist
# The RPMs installed into a bare root and the image unpacked, each run there against a local
# broker and removed again, for both architectures (arm64 under qemu-user); as root.
packages-check: deps release ; cd tests/packaging && DNS_HELPER_PACKAGES=$(CURDIR)/dist PYTHONPATH=$(CURDIR)/tests python3 -m unittest -v test_rpm test_oci_image
# A second clone of the commit makes its own release from the first one's versions.txt, in
# another directory and without a compiler cache; every file but the MSI must be the same.
release-reproducible: release ; tests/release/clone.sh build-clone && env DNS_HELPER_VERSIONS=$(CURDIR)/dist/versions.txt CCACHE_DISABLE=1 $(MAKE) -C build-clone release && tests/release/same_files.sh dist build-clone/dist
# Around the release in CI: no library package installed, upgraded or downgraded, no dpkg
# architecture added.
packages-before: ; tests/release/machine_packages.sh record build/machine-packages.txt
packages-unchanged: ; tests/release/machine_packages.sh compare build/machine-packages.txt

# The Debian package for this machine's release, build-deb/dns-helper_<version>-<revision>_<arch>.deb,
# checked by lintian; DNS_HELPER_DEFAULT_URL=https://... builds in a real default broker.
deb: deps-deb ; scripts/build-deb.sh
# build-debs/dns-helper_<version>-<revision>~deb12u1_amd64.deb and ~deb13u1: each built in a
# cached minimal root of its Debian release (scripts/deb-root.sh), lintian-clean. debs-test
# installs each in a clean root of its release, runs the tool and a contrib hook against the
# demo broker, renders the manual page and purges it, checking that no file is left (as root).
debs: deps-debs ; scripts/build-debs.sh build-debs
debs-test: debs ; tests/packaging/deb_release_check.sh build-debs

# Every build directory a target here makes.
clean: ; rm -rf build build-asan build-release build-fuzz build-windows build-deb build-static build-static-arm64 build-sysroot build-clone build-debs dist
