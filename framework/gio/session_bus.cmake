# The session bus reached from a worker thread (GIO). Included from framework/CMakeLists.txt.
pkg_check_modules(SESSION_BUS_DEPS REQUIRED IMPORTED_TARGET gio-2.0)
add_library(harvelo_session_bus STATIC ${CMAKE_CURRENT_LIST_DIR}/session_bus.cpp)
target_include_directories(harvelo_session_bus PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../..)
target_link_libraries(harvelo_session_bus PUBLIC PkgConfig::SESSION_BUS_DEPS)
harvelo_target_defaults(harvelo_session_bus)
