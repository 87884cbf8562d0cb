# Cross-build for Windows x86-64 with Debian's MinGW-w64 compilers (posix thread model, which
# std::thread, std::mutex and std::call_once need), against the libraries that
# scripts/build-windows-deps.sh builds into the cache. Unit tests run under Wine:
#
#   make windows     (scripts/deps.sh windows, scripts/build-windows-deps.sh, preset windows)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DNS_HELPER_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DNS_HELPER_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DNS_HELPER_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${DNS_HELPER_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${DNS_HELPER_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${DNS_HELPER_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# The cache that scripts/build-windows-deps.sh fills, asked each time (the toolchain file is
# also read by try_compile projects, which see no cache variables of ours).
execute_process(COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/../scripts/project.py cache-dir
                OUTPUT_VARIABLE DNS_HELPER_CACHE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(DNS_HELPER_MINGW_DEPS "${DNS_HELPER_CACHE_DIR}/mingw64")

# Libraries, headers and CMake packages only from the MinGW sysroot and the cache; programs
# (python3, the compilers) from the build machine. boost/include holds nothing but boost/.
set(CMAKE_FIND_ROOT_PATH
    /usr/${DNS_HELPER_MINGW_TRIPLE}
    ${DNS_HELPER_MINGW_DEPS}/openssl
    ${DNS_HELPER_MINGW_DEPS}/utf8proc
    ${DNS_HELPER_MINGW_DEPS}/googletest
    ${DNS_HELPER_MINGW_DEPS}/c-ares
    ${DNS_HELPER_MINGW_DEPS}/boost)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# CTest and gtest_discover_tests run the .exe files through Wine, in the prefix that
# scripts/wine-prefix.sh prepares (and with the environment it sets).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-prefix.sh run)
