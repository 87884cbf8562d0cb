# The static Linux release builds: against a sysroot made from Debian 12's .deb files (glibc,
# OpenSSL, zlib, utf8proc, GoogleTest, Boost's headers) with c-ares built from Debian's source,
# never against the build machine's own libraries (scripts/sysroot.py makes it). The presets
# static-x86_64 and static-aarch64 (CMakePresets.json) use this file:
#
#   scripts/sysroot.py --out build-sysroot
#   cmake --workflow --preset static-x86_64
#
# DNS_HELPER_TARGET is x86_64 (the machine's own compiler) or aarch64 (Debian's cross
# compiler, tests under qemu-user). The sysroot is the one build-sysroot/<target>.sysroot
# names, where scripts/sysroot.py writes the path of the sysroot of its latest choice, read on
# every configure so that a new choice (a new path) reaches the flags below; the environment's
# DNS_HELPER_SYSROOT names another (scripts/sysroot.py, building c-ares into a new sysroot). The compilers and
# the GCC runtime (libstdc++, libgcc) are the machine's; everything else comes from the sysroot.
if(NOT DEFINED DNS_HELPER_TARGET OR DNS_HELPER_TARGET STREQUAL "")
  message(FATAL_ERROR "cmake/linux-sysroot.cmake needs -DDNS_HELPER_TARGET=x86_64 or aarch64")
endif()
# try_compile projects read this file again: hand them the target.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DNS_HELPER_TARGET)
if(DEFINED ENV{DNS_HELPER_SYSROOT})
  set(DNS_HELPER_SYSROOT "$ENV{DNS_HELPER_SYSROOT}")
else()
  set(dns_helper_sysroot_file "${CMAKE_CURRENT_LIST_DIR}/../build-sysroot/${DNS_HELPER_TARGET}.sysroot")
  if(NOT EXISTS "${dns_helper_sysroot_file}")
    message(FATAL_ERROR "no ${dns_helper_sysroot_file}: make the sysroots first (make sysroot)")
  endif()
  file(STRINGS "${dns_helper_sysroot_file}" DNS_HELPER_SYSROOT LIMIT_COUNT 1)
endif()

if(DNS_HELPER_TARGET STREQUAL "aarch64")
  set(CMAKE_SYSTEM_NAME Linux)
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(dns_helper_triple aarch64-linux-gnu)
  set(CMAKE_C_COMPILER ${dns_helper_triple}-gcc)
  set(CMAKE_CXX_COMPILER ${dns_helper_triple}-g++)
  set(CMAKE_AR ${dns_helper_triple}-gcc-ar CACHE FILEPATH "")
  set(CMAKE_RANLIB ${dns_helper_triple}-gcc-ranlib CACHE FILEPATH "")
  set(CMAKE_STRIP ${dns_helper_triple}-strip CACHE FILEPATH "")
  # CTest runs the tests through qemu-user (tests/CMakeLists.txt hands it on).
  find_program(DNS_HELPER_QEMU NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DNS_HELPER_QEMU})
elseif(DNS_HELPER_TARGET STREQUAL "x86_64")
  # The machine's own compiler: no CMAKE_SYSTEM_NAME, so that this is no cross-build and the
  # tests run as they are.
  set(dns_helper_triple x86_64-linux-gnu)
else()
  message(FATAL_ERROR "DNS_HELPER_TARGET is x86_64 or aarch64, not ${DNS_HELPER_TARGET}")
endif()
set(CMAKE_LIBRARY_ARCHITECTURE ${dns_helper_triple})
set(CMAKE_SYSROOT ${DNS_HELPER_SYSROOT})

# The cross compiler searches its own copy of an older glibc's headers
# (/usr/aarch64-linux-gnu/include) before the sysroot's: the header search is the compiler's
# own list without it. The machine's compiler needs no such help.
set(dns_helper_flags "")
if(DNS_HELPER_TARGET STREQUAL "aarch64")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpversion OUTPUT_VARIABLE dns_helper_gcc_version
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(dns_helper_gcc_dir /usr/lib/gcc-cross/${dns_helper_triple}/${dns_helper_gcc_version})
  set(dns_helper_cxx_dir /usr/${dns_helper_triple}/include/c++/${dns_helper_gcc_version})
  string(JOIN " " dns_helper_flags
         "-nostdinc -isystem ${dns_helper_cxx_dir} -isystem ${dns_helper_cxx_dir}/${dns_helper_triple}"
         "-isystem ${dns_helper_cxx_dir}/backward -isystem ${dns_helper_gcc_dir}/include"
         "-isystem ${DNS_HELPER_SYSROOT}/usr/include/${dns_helper_triple}"
         "-isystem ${DNS_HELPER_SYSROOT}/usr/include")
endif()
# Header paths inside the sysroot are recorded as the installed system's (/usr/include/...):
# the binary does not name the cache directory.
string(APPEND dns_helper_flags " -ffile-prefix-map=${DNS_HELPER_SYSROOT}/=/")
# These flags follow the sysroot's path, so they are set on every configure and never kept in
# the cache from an earlier one: normal variables, which hide the cache entries of the same
# name (policy CMP0126) and add to what those hold.
set(CMAKE_C_FLAGS "${dns_helper_flags} $CACHE{CMAKE_C_FLAGS}")
set(CMAKE_CXX_FLAGS "${dns_helper_flags} $CACHE{CMAKE_CXX_FLAGS}")
# The start files (rcrt1.o, crti.o) and every -l library from the sysroot, before the
# directories the compiler itself adds, which are the machine's.
set(dns_helper_lib "${DNS_HELPER_SYSROOT}/usr/lib/${dns_helper_triple}")
set(CMAKE_EXE_LINKER_FLAGS
    "-B${dns_helper_lib}/ -L${dns_helper_lib} -L${DNS_HELPER_SYSROOT}/lib/${dns_helper_triple} $CACHE{CMAKE_EXE_LINKER_FLAGS}")

# Libraries, headers and CMake packages only from the sysroot; programs (python3, qemu) from
# the machine.
set(CMAKE_FIND_ROOT_PATH ${DNS_HELPER_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (which FindOpenSSL asks first) reads the sysroot's .pc files, never the machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${dns_helper_lib}/pkgconfig:${DNS_HELPER_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DNS_HELPER_SYSROOT}")
set(ENV{PKG_CONFIG_PATH} "")
