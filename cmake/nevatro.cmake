# Shared build settings for every module.

add_library(nevatro_warnings INTERFACE)
target_compile_options(nevatro_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  # g++ 12 reports std::variant and std::optional moves as maybe-uninitialized
  # at -O2: false positives, and with -Werror they break the build.
  $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>
  $<$<BOOL:${NEVATRO_WERROR}>:-Werror>)

if(NEVATRO_SANITIZE)
  string(REPLACE ";" "," _nevatro_san "${NEVATRO_SANITIZE}")
  add_compile_options(-fsanitize=${_nevatro_san} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${_nevatro_san})
  if(_nevatro_san MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# nevatro_module(<target> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A static library whose headers are included from the source root
# ("platform/runtime/task.hpp").
function(nevatro_module target)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(M_SOURCES)
    add_library(${target} STATIC ${M_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS} nevatro_warnings)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${M_PUBLIC_LIBS})
  endif()
endfunction()

# nevatro_test(<name> [OWN_MAIN] SOURCES ... LIBS ... [LABELS ...])
# One GoogleTest program per module; tests labelled "concurrency" also run
# under ThreadSanitizer (scripts/test builds the concurrency_tests target there).
# OWN_MAIN: the sources define main() (say, to set up the process before any
# thread starts) instead of linking gtest_main.
function(nevatro_test name)
  cmake_parse_arguments(T "OWN_MAIN" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock nevatro_warnings)
  if(NOT T_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${NEVATRO_TEST_PROPERTIES} LABELS "${T_LABELS}")
  if("concurrency" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY NEVATRO_CONCURRENCY_TESTS ${name})
  endif()
endfunction()

function(nevatro_finish)
  get_property(_tests GLOBAL PROPERTY NEVATRO_CONCURRENCY_TESTS)
  add_custom_target(concurrency_tests)
  if(_tests)
    add_dependencies(concurrency_tests ${_tests})
  endif()
endfunction()
