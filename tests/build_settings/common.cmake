# configure(<name> <source dir> <expect: OK or FAIL> <text the output must hold, or ""> <initial cache
#           script, or ""> [cache args...])
# Configures <source dir> into a fresh ${WORK}/<name> and checks the outcome. Values that hold ";"
# go through the initial cache script, which is written as it stands.
set(failures "")

function(configure name source expect needle init)
  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(WRITE ${dir}-init.cmake "${init}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${source} -B ${dir} -G ${GENERATOR} -C ${dir}-init.cmake
            -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${ARGN}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(problem "")
  if(expect STREQUAL "OK" AND NOT result EQUAL 0)
    set(problem "configuring failed")
  elseif(expect STREQUAL "FAIL" AND result EQUAL 0)
    set(problem "configuring succeeded")
  endif()
  if(needle)
    # CMake wraps long messages, so blanks and line ends count as one blank.
    string(REGEX REPLACE "[ \n]+" " " flat "${output}")
    string(FIND "${flat}" "${needle}" at)
    if(at EQUAL -1)
      string(APPEND problem " the output lacks \"${needle}\"")
    endif()
  endif()
  if(problem)
    set(failures "${failures}\n--- ${name}: ${problem}\n${output}" PARENT_SCOPE)
  else()
    message(STATUS "${name}: as expected")
  endif()
  file(REMOVE_RECURSE ${dir} ${dir}-init.cmake)
endfunction()

# The initial cache script that sets `variable` to `value`, whatever characters it holds.
function(cache_setting variable value out)
  set(${out} "set(${variable} [==[${value}]==] CACHE STRING \"\")" PARENT_SCOPE)
endfunction()

function(report)
  if(failures)
    message(FATAL_ERROR "${failures}")
  endif()
endfunction()
