# The alert sound library `harvelo_audio`. Included by src/CMakeLists.txt (and by the audio tests
# when built on their own).
include_guard(GLOBAL)

get_filename_component(HARVELO_AUDIO_ROOT "${CMAKE_CURRENT_LIST_DIR}/../.." ABSOLUTE)

find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
if(NOT TARGET PkgConfig::SDL2)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
endif()

# Logging and the clock come from the framework; without its target, build just those two files.
if(NOT HARVELO_AUDIO_FRAMEWORK_TARGET)
  if(TARGET harvelo_framework_log)
    set(HARVELO_AUDIO_FRAMEWORK_TARGET harvelo_framework_log)
  elseif(TARGET harvelo_framework)
    set(HARVELO_AUDIO_FRAMEWORK_TARGET harvelo_framework)
  else()
    if(NOT TARGET harvelo_fw_base)
      add_library(harvelo_fw_base STATIC ${HARVELO_AUDIO_ROOT}/framework/log.cpp
                                         ${HARVELO_AUDIO_ROOT}/framework/clock.cpp)
      target_include_directories(harvelo_fw_base PUBLIC ${HARVELO_AUDIO_ROOT})
      target_link_libraries(harvelo_fw_base PUBLIC fmt::fmt Threads::Threads)
      harvelo_target_defaults(harvelo_fw_base)
    endif()
    set(HARVELO_AUDIO_FRAMEWORK_TARGET harvelo_fw_base)
  endif()
endif()

add_library(harvelo_audio STATIC
  ${CMAKE_CURRENT_LIST_DIR}/alert_sound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chime.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sdl_output.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread.cpp)
target_include_directories(harvelo_audio PUBLIC ${HARVELO_AUDIO_ROOT})
target_link_libraries(harvelo_audio PUBLIC ${HARVELO_AUDIO_FRAMEWORK_TARGET} fmt::fmt Threads::Threads
                                    PRIVATE PkgConfig::SDL2)
harvelo_target_defaults(harvelo_audio)
