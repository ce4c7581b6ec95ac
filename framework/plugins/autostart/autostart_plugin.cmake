# Start at login through an XDG autostart entry. Included from framework/CMakeLists.txt.
add_library(harvelo_autostart_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/autostart_plugin.cpp)
target_include_directories(harvelo_autostart_plugin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../..)
target_link_libraries(harvelo_autostart_plugin PUBLIC harvelo_framework fmt::fmt)
harvelo_target_defaults(harvelo_autostart_plugin)
