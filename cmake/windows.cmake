# What the Windows cross build needs before the modules: header-only fmt and
# spdlog (Debian ships no mingw build of them), the static libraries of
# scripts/windows-deps, googletest from its sources, Wine as the tests'
# emulator, and the modules that build for Windows.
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
# find_package(nlohmann_json 3) finds that target through a package file of its own.
set(_json_package ${CMAKE_BINARY_DIR}/windows-deps/nlohmann_json)
file(WRITE ${_json_package}/nlohmann_jsonConfig.cmake "# the target comes from cmake/windows.cmake\n")
file(WRITE ${_json_package}/nlohmann_jsonConfigVersion.cmake
  "set(PACKAGE_VERSION 3)\nset(PACKAGE_VERSION_COMPATIBLE TRUE)\nset(PACKAGE_VERSION_EXACT FALSE)\n")
set(nlohmann_json_DIR ${_json_package} CACHE PATH "" FORCE)

# The static libraries that Debian has no mingw packages of (libyuv, libspng,
# brotli, libidn2), built by scripts/windows-deps into a prefix outside the
# clone. Everything links statically: only .a files are looked for, and
# pkg-config sees nothing but the Windows libraries and names their own
# dependencies too (--static).
set(NEVATRO_MINGW_DEPS "" CACHE PATH
    "Prefix of the mingw libraries (empty: the one scripts/windows-deps builds)")
set(_mingw_deps ${NEVATRO_MINGW_DEPS})
if(NOT _mingw_deps)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/windows-deps --prefix
    OUTPUT_VARIABLE _mingw_deps OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/windows-deps)
endif()
if(NOT EXISTS ${_mingw_deps}/.complete)
  message(FATAL_ERROR "The mingw libraries are missing in ${_mingw_deps}: run scripts/windows-deps")
endif()
message(STATUS "mingw libraries: ${_mingw_deps}")
list(APPEND CMAKE_FIND_ROOT_PATH ${_mingw_deps})
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
include_directories(SYSTEM ${_mingw_deps}/include)
set(ENV{PKG_CONFIG_LIBDIR} "${_mingw_deps}/lib/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# windows.h without the min/max macros; Windows 10 APIs; the C runtime's
# gmtime_r and localtime_r.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 _POSIX_THREAD_SAFE_FUNCTIONS)
# Semaphores on the system's semaphores rather than on libstdc++'s atomic
# waits: without a futex those lose wake-ups (g++ 12), and std::stop_callback
# waits on one when it goes while its callback runs on another thread, so a
# cancelled condition-variable wait could hang. Every translation unit must
# agree on this.
add_compile_definitions(_GLIBCXX_USE_POSIX_SEMAPHORE=1)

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

# The portable libraries, the Windows implementations, the application
# context and the virtual camera (with the scripted and the unavailable room
# clients). Left out: the shell beyond its context (no Windows backend), the
# LiveKit client (GStreamer) and the desktop program.
set(NEVATRO_WINDOWS_MODULES
  platform/runtime platform/log platform/os platform/url platform/version platform/room
  platform/shell camera-lib vcam-core app/config app/config/windows)
set(NEVATRO_WINDOWS_TEST_LISTS
  platform/runtime/CMakeLists.txt platform/version/CMakeLists.txt platform/os/CMakeLists.txt
  platform/url/CMakeLists.txt platform/room/CMakeLists.txt platform/shell/context/CMakeLists.txt
  camera-lib/CMakeLists.txt vcam-core/CMakeLists.txt vcam-core/convert/CMakeLists.txt
  vcam-core/sink/CMakeLists.txt vcam-core/integration/CMakeLists.txt app/config/CMakeLists.txt)
