# Cross-build for Linux arm64 (aarch64) with Debian's cross compiler, against Debian's arm64
# glibc, OpenSSL, zlib and utf8proc installed as multiarch packages (scripts/install-release-deps.sh
# installs all of them). Tests run under qemu-user:
#
#   scripts/install-release-deps.sh
#   cmake -S . -B build-static-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
#     -DCMAKE_BUILD_TYPE=Release -DDNS_HELPER_FULLY_STATIC=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DNS_HELPER_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${DNS_HELPER_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${DNS_HELPER_CROSS_TRIPLE}-g++)
set(CMAKE_AR ${DNS_HELPER_CROSS_TRIPLE}-gcc-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${DNS_HELPER_CROSS_TRIPLE}-gcc-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${DNS_HELPER_CROSS_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_LIBRARY_ARCHITECTURE ${DNS_HELPER_CROSS_TRIPLE})

# The cross compiler's libstdc++ needs Debian's cross glibc (libc6-dev-arm64-cross, in
# /usr/aarch64-linux-gnu), which it searches before the multiarch one. That cross glibc is an
# older build without the security updates of the archive's glibc, and a source version the
# archive no longer serves; the binary is to contain the glibc of libc6-dev:arm64, the same
# version as the x86-64 binary's. So the header search is the compiler's own list without
# /usr/aarch64-linux-gnu/include (-nostdinc, then the rest in the same order), and -B puts
# the multiarch directory first for the start files (rcrt1.o, crti.o) and every -l library.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE dns_helper_gcc_version
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(dns_helper_gcc_dir /usr/lib/gcc-cross/${DNS_HELPER_CROSS_TRIPLE}/${dns_helper_gcc_version})
set(dns_helper_cxx_dir /usr/${DNS_HELPER_CROSS_TRIPLE}/include/c++/${dns_helper_gcc_version})
set(dns_helper_include_flags
    "-nostdinc -isystem ${dns_helper_cxx_dir} -isystem ${dns_helper_cxx_dir}/${DNS_HELPER_CROSS_TRIPLE}"
    "-isystem ${dns_helper_cxx_dir}/backward -isystem ${dns_helper_gcc_dir}/include"
    "-isystem /usr/include/${DNS_HELPER_CROSS_TRIPLE} -isystem /usr/include")
string(JOIN " " dns_helper_include_flags ${dns_helper_include_flags})
set(CMAKE_C_FLAGS_INIT "${dns_helper_include_flags}")
set(CMAKE_CXX_FLAGS_INIT "${dns_helper_include_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-B/usr/lib/${DNS_HELPER_CROSS_TRIPLE}/")

# pkg-config (which FindOpenSSL asks first) reads the arm64 packages' .pc files, never the
# build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${DNS_HELPER_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest runs the end-to-end suite through qemu-user (tests/CMakeLists.txt hands it on).
find_program(DNS_HELPER_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DNS_HELPER_QEMU})
