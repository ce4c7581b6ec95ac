# Single-instance guard (lock file + Unix-domain socket hand-over). Included by framework/CMakeLists.txt.
if(NOT TARGET harvelo_single_instance)
  find_package(Threads REQUIRED)
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)

  add_library(harvelo_single_instance STATIC ${CMAKE_CURRENT_LIST_DIR}/single_instance.cpp)
  get_filename_component(_harvelo_si_root ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
  target_include_directories(harvelo_single_instance PUBLIC ${_harvelo_si_root})
  target_link_libraries(harvelo_single_instance PUBLIC harvelo_posix nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  harvelo_target_defaults(harvelo_single_instance)
  # harvelo::log's functions and fw::parse_json come from framework/log.cpp and framework/json.cpp,
  # linked by whoever links this library.
endif()
