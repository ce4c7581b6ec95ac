# The log plugin's sinks (standard output, rotating file, web views). Included from
# framework/CMakeLists.txt; the log front end itself (framework/log.cpp) comes from harvelo_framework.
add_library(harvelo_log_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/log_plugin.cpp)
target_include_directories(harvelo_log_plugin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../..)
target_link_libraries(harvelo_log_plugin PUBLIC harvelo_framework nlohmann_json::nlohmann_json fmt::fmt)
harvelo_target_defaults(harvelo_log_plugin)
