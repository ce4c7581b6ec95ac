# Window permission grants: the JSON under permissions/ is resolved at build time by
# harvelo_acl_gen into acl_grants.inc, which acl.cpp compiles in.
set(HARVELO_PERMISSIONS_DIR ${CMAKE_CURRENT_LIST_DIR}/permissions)

add_executable(harvelo_acl_gen ${HARVELO_PERMISSIONS_DIR}/acl_gen.cpp)
target_link_libraries(harvelo_acl_gen PRIVATE nlohmann_json::nlohmann_json)
harvelo_target_defaults(harvelo_acl_gen)

set(_harvelo_acl_inc ${CMAKE_CURRENT_BINARY_DIR}/acl_generated/acl_grants.inc)
add_custom_command(
  OUTPUT ${_harvelo_acl_inc}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/acl_generated
  COMMAND harvelo_acl_gen ${HARVELO_PERMISSIONS_DIR}/manifests.json ${HARVELO_PERMISSIONS_DIR}/capabilities.json
          ${_harvelo_acl_inc}
  DEPENDS harvelo_acl_gen ${HARVELO_PERMISSIONS_DIR}/manifests.json ${HARVELO_PERMISSIONS_DIR}/capabilities.json
  COMMENT "Resolving window permission grants"
  VERBATIM)

add_library(harvelo_acl STATIC ${CMAKE_CURRENT_LIST_DIR}/acl.cpp ${_harvelo_acl_inc})
target_include_directories(harvelo_acl PUBLIC ${PROJECT_SOURCE_DIR} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/acl_generated)
target_link_libraries(harvelo_acl PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
harvelo_target_defaults(harvelo_acl)
