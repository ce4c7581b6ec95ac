# The display-free half of the GTK backend's page transport (message format, reply text, event
# script, origin checks). It needs GLib only, so builds without the desktop backend (sanitizer and
# fuzzing builds) have it too. Included by framework/CMakeLists.txt.
pkg_check_modules(GLIB2 REQUIRED IMPORTED_TARGET glib-2.0)

add_library(harvelo_gtk_ipc STATIC ${CMAKE_CURRENT_LIST_DIR}/ipc.cpp ${CMAKE_CURRENT_LIST_DIR}/event_batch.cpp)
target_link_libraries(harvelo_gtk_ipc PUBLIC harvelo_framework PRIVATE PkgConfig::GLIB2)
harvelo_target_defaults(harvelo_gtk_ipc)
