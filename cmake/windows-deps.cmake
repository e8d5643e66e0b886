# The libraries of the Windows build. libsodium and brotli are cross-built from Debian's source
# packages by scripts/windows-deps.sh into ${SELKA_WINDOWS_DEPS} (the Makefile runs it first);
# nlohmann-json and fmt (header-only) come from Debian's headers, GoogleTest from Debian's
# googletest source.
set(SELKA_WINDOWS_DEPS "${CMAKE_BINARY_DIR}/deps" CACHE PATH "Cross-built libraries for Windows")

find_package(PkgConfig REQUIRED)
# Only the cross-built libraries' pkg-config files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${SELKA_WINDOWS_DEPS}/sodium/lib/pkgconfig:${SELKA_WINDOWS_DEPS}/brotli/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
# pkg-config's libraries are looked up below the find roots only (see the toolchain file).
list(APPEND CMAKE_FIND_ROOT_PATH "${SELKA_WINDOWS_DEPS}/sodium" "${SELKA_WINDOWS_DEPS}/brotli")
# Static libraries: brotlicommon, a private dependency of both, is named as well.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec libbrotlicommon)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libsodium's header declares its functions dllimport unless told the library is static.
target_compile_definitions(PkgConfig::SODIUM INTERFACE SODIUM_STATIC)
# libjpeg-turbo, cross-built from the source of the Linux build's own library (JPEG::JPEG).
list(APPEND CMAKE_FIND_ROOT_PATH "${SELKA_WINDOWS_DEPS}/jpeg")
find_package(JPEG REQUIRED)

# Debian's header-only libraries, seen through a folder of their own: adding /usr/include would
# put the build machine's C library headers in front of MinGW's.
set(SELKA_WINDOWS_HEADERS "${CMAKE_BINARY_DIR}/deps/include")
file(MAKE_DIRECTORY "${SELKA_WINDOWS_HEADERS}")
foreach(dir fmt nlohmann)
  if(NOT EXISTS "/usr/include/${dir}")
    message(FATAL_ERROR "/usr/include/${dir} is missing: run make deps")
  endif()
  file(CREATE_LINK "/usr/include/${dir}" "${SELKA_WINDOWS_HEADERS}/${dir}" SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${SELKA_WINDOWS_HEADERS}")
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt SYSTEM INTERFACE "${SELKA_WINDOWS_HEADERS}")
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

if(SELKA_BUILD_TESTS)
  set(SELKA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "Debian's GoogleTest source")
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SELKA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
endif()
