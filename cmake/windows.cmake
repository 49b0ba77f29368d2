# What the Windows cross build needs before the modules: header-only fmt and
# spdlog (Debian ships no mingw build of them), googletest from its sources,
# Wine as the tests' emulator, and the modules that build for Windows.
enable_language(RC)

# Debian's headers of the header-only libraries, seen through links so that
# nothing else of /usr/include reaches the cross compiler.
set(_deps_include ${CMAKE_BINARY_DIR}/windows-deps/include)
file(MAKE_DIRECTORY ${_deps_include})
foreach(lib fmt spdlog nlohmann)
  if(NOT EXISTS ${_deps_include}/${lib})
    file(CREATE_LINK /usr/include/${lib} ${_deps_include}/${lib} SYMBOLIC)
  endif()
endforeach()

add_library(PkgConfig::FMT INTERFACE IMPORTED GLOBAL)
target_include_directories(PkgConfig::FMT SYSTEM INTERFACE ${_deps_include})
target_compile_definitions(PkgConfig::FMT INTERFACE FMT_HEADER_ONLY)
add_library(PkgConfig::SPDLOG INTERFACE IMPORTED GLOBAL)
target_link_libraries(PkgConfig::SPDLOG INTERFACE PkgConfig::FMT)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_deps_include})

# windows.h without the min/max macros; Windows 10 APIs; the C runtime's
# gmtime_r and localtime_r.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS)

# Tests run under Wine through a wrapper with a private prefix in the build tree.
set(NEVATRO_WINE_ROOT ${CMAKE_BINARY_DIR}/wine)
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${NEVATRO_WINE_ROOT}/run.sh
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${NEVATRO_WINE_ROOT}/run.sh)
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
set(NEVATRO_TEST_PROPERTIES FIXTURES_REQUIRED wine)

if(NEVATRO_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# The portable libraries and the Windows implementations. Left out: the URL
# library and the shell (libidn2, brotli and libspng have no mingw build), the
# virtual camera (libyuv, libspng), the GTK backend and the desktop program.
set(NEVATRO_WINDOWS_MODULES
  platform/runtime platform/log platform/os platform/version camera-lib app/config/windows)
set(NEVATRO_WINDOWS_TEST_LISTS
  platform/runtime/CMakeLists.txt platform/version/CMakeLists.txt platform/os/CMakeLists.txt
  camera-lib/CMakeLists.txt)
