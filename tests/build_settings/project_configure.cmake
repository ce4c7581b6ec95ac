# The whole project, configured from a copy of its sources in which the web interface was never
# built (no web/node_modules): that is an error unless placeholder pages are asked for, which only
# a build without the application may do; and deployment settings are checked there too.
include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(source ${WORK}/source)
file(REMOVE_RECURSE ${source})
file(MAKE_DIRECTORY ${source})
file(COPY ${ROOT}/CMakeLists.txt ${ROOT}/cmake ${ROOT}/config ${ROOT}/crash_client ${ROOT}/framework ${ROOT}/src
     DESTINATION ${source})
file(COPY ${ROOT}/web DESTINATION ${source} PATTERN node_modules EXCLUDE PATTERN dist EXCLUDE)
set(lean -DHARVELO_TESTS=OFF -DHARVELO_BENCH=OFF -DHARVELO_GUI=OFF)

configure(web-missing ${source} FAIL "The web interface cannot be built" "" ${lean})
configure(web-missing-placeholders ${source} OK "embedding the placeholder pages" "" ${lean}
          -DHARVELO_PLACEHOLDER_WEB=ON)
configure(web-missing-placeholders-application ${source} FAIL "HARVELO_PLACEHOLDER_WEB is for unit-test builds" ""
          -DHARVELO_TESTS=OFF -DHARVELO_BENCH=OFF -DHARVELO_GUI=ON -DHARVELO_PLACEHOLDER_WEB=ON)
file(MAKE_DIRECTORY ${WORK}/empty-dist)
configure(web-dist-empty ${source} FAIL "holds no built web interface" "" ${lean} -DHARVELO_WEB_DIST=${WORK}/empty-dist)

cache_setting(HARVELO_UPDATE_HOST "updates.harvelo.app; script-src *" injected_host)
configure(deployment-host ${source} FAIL "HARVELO_UPDATE_HOST" "${injected_host}" ${lean} -DHARVELO_PLACEHOLDER_WEB=ON)
cache_setting(HARVELO_UPDATER_PUBKEY "aGVsbG8gd29ybGQ=" wrong_key)
configure(deployment-key ${source} FAIL "HARVELO_UPDATER_PUBKEY" "${wrong_key}" ${lean} -DHARVELO_PLACEHOLDER_WEB=ON)

file(REMOVE_RECURSE ${source} ${WORK}/empty-dist)
report()
