# The application context's data types, the asset table and the command
# authority (included by this directory's CMakeLists.txt).
find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(SHELL_CONTEXT_DEPS REQUIRED IMPORTED_TARGET libbrotlidec spng)
nevatro_module(platform_shell_context
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  PUBLIC_LIBS platform_url platform_version nlohmann_json::nlohmann_json
  PRIVATE_LIBS platform_log platform_os PkgConfig::SHELL_CONTEXT_DEPS)
