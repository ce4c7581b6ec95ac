# Desktop notifications over asynchronous D-Bus calls (GIO). Included from framework/CMakeLists.txt.
pkg_check_modules(NOTIFY_DEPS REQUIRED IMPORTED_TARGET gio-2.0 gdk-pixbuf-2.0)
add_library(harvelo_notification_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/notification_plugin.cpp)
target_include_directories(harvelo_notification_plugin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../..)
target_link_libraries(harvelo_notification_plugin PUBLIC harvelo_framework PRIVATE harvelo_session_bus PkgConfig::NOTIFY_DEPS)
harvelo_target_defaults(harvelo_notification_plugin)
