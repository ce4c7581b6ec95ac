# The updater plugin: manifest over HTTPS (libcurl), minisign signatures (libsodium), install.
# Included from framework/CMakeLists.txt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl>=7.87)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)

add_library(harvelo_updater_plugin STATIC ${CMAKE_CURRENT_LIST_DIR}/updater.cpp ${CMAKE_CURRENT_LIST_DIR}/manifest.cpp
                                          ${CMAKE_CURRENT_LIST_DIR}/minisign.cpp ${CMAKE_CURRENT_LIST_DIR}/http.cpp)
target_include_directories(harvelo_updater_plugin PUBLIC ${CMAKE_CURRENT_LIST_DIR}/../../..)
target_link_libraries(harvelo_updater_plugin PUBLIC harvelo_framework PRIVATE PkgConfig::CURL PkgConfig::SODIUM)
harvelo_target_defaults(harvelo_updater_plugin)
