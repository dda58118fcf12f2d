# The layer table's rules and the include check, run on small made-up trees:
#   cmake -DCORE=<core folder> -DWORK=<scratch folder> -P check_test.cmake

cmake_minimum_required(VERSION 3.25)
include(${CORE}/cmake/layers.cmake)

set(failures "")
macro(expect what got want)
  if(NOT "${got}" STREQUAL "${want}")
    string(APPEND failures "\n  ${what}: got \"${got}\", want \"${want}\"")
  endif()
endmacro()

# Which layer a file belongs to: the longest entry holding it, a folder or a module.
vurn_layer(low  base routing/policy)
vurn_layer(mid  state routing/keys)
vurn_layer(high routing daemon)
foreach(case
    "base.hpp=low" "base.cpp=low" "base/inner/x.cpp=low" "state/desired.cpp=mid"
    "routing/policy.hpp=low" "routing/policy/reader.cpp=low" "routing/keys.cpp=mid"
    "routing/placement.cpp=high" "routing.hpp=high" "routingx.cpp=" "stat/x.cpp=" "other.cpp=")
  string(REPLACE "=" ";" pair "${case}")
  list(GET pair 0 file)
  list(LENGTH pair n)
  set(want "")
  if(n GREATER 1)
    list(GET pair 1 want)
  endif()
  vurn_layer_of(${file} got)
  expect("layer of ${file}" "${got}" "${want}")
endforeach()

# The include check over a tree: `tree` is a list of "path|included header|layer" triples ("-":
# includes nothing of the library); `body` is added to every file, `readers` may read the time.
function(run_check name tree out_result out_output)
  set(body "${ARGV4}")
  set(readers "${ARGV5}")
  set(src ${WORK}/${name}/src)
  file(REMOVE_RECURSE ${WORK}/${name})
  set(files "")
  set(map "set(VURN_LAYER_ORDER low mid high)\n")
  foreach(entry IN LISTS tree)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 included)
    list(GET parts 2 layer)
    set(text "#pragma once\n")
    if(NOT included STREQUAL "-")
      string(APPEND text "  #  include \"vurn_core/${included}\"  // a comment\n")
    endif()
    file(WRITE ${src}/${path} "${text}#include <vector>\n${body}")
    list(APPEND files ${path})
    string(APPEND map "set(\"VURN_LAYER_OF_${path}\" ${layer})\n")
  endforeach()
  string(APPEND map "set(VURN_LAYER_FILES ${files})\nset(VURN_CLOCK_READER_FILES ${readers})\n")
  file(WRITE ${WORK}/${name}/map.cmake "${map}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMAP=${WORK}/${name}/map.cmake -DSRC=${src} -DSTAMP=${WORK}/${name}/stamp
            -P ${CORE}/cmake/check_layers.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}" PARENT_SCOPE)
endfunction()

# Down and sideways is fine; headers of other libraries and unknown files are not the check's.
run_check(clean "a/low.hpp|-|low;b/mid.hpp|a/low.hpp|mid;b/mid.cpp|b/mid.hpp|mid;c/high.cpp|b/mid.hpp|high;c/other.cpp|not/there.hpp|high" result output)
expect("clean tree result" "${result}" "0")
if(NOT EXISTS ${WORK}/clean/stamp)
  string(APPEND failures "\n  a clean tree leaves no stamp")
endif()

# An include one or two layers up fails and names each one, from a header as from a source.
run_check(upward "a/low.hpp|c/high.hpp|low;b/mid.cpp|c/high.hpp|mid;b/mid.hpp|a/low.hpp|mid;c/high.hpp|-|high" result output)
if(result EQUAL 0)
  string(APPEND failures "\n  an upward include passed the check")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
foreach(want
    "core/src/a/low.hpp (layer low) includes vurn_core/c/high.hpp (layer high)"
    "core/src/b/mid.cpp (layer mid) includes vurn_core/c/high.hpp (layer high)")
  string(FIND "${flat}" "${want}" at)
  if(at EQUAL -1)
    string(APPEND failures "\n  the check's output lacks \"${want}\":\n${output}")
  endif()
endforeach()
string(FIND "${flat}" "b/mid.hpp (layer" at)
expect("a downward include reported" "${at}" "-1")
if(EXISTS ${WORK}/upward/stamp)
  string(APPEND failures "\n  a failed check left its stamp")
endif()

# Time read or slept without a runtime::Clock, outside the files allowed to.
foreach(line
    "auto t = std::chrono::steady_clock::now();" "auto w = std::chrono::system_clock::now ();"
    "std::this_thread::sleep_for(d);" "const auto s = std::time(nullptr);" "if (time(0) > 5) {}"
    "clock_gettime(CLOCK_MONOTONIC, &ts);" "using steady = std::chrono::steady_clock;"
    "typedef std::chrono::system_clock wall;")
  run_check(clock "a/low.cpp|-|low;a/clock.cpp|-|low" result output "int f() {\n  ${line}\n}\n" "a/clock.cpp")
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  string(FIND "${flat}" "core/src/a/low.cpp: ${line}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "\n  \"${line}\" was not refused:\n${output}")
  endif()
  string(FIND "${flat}" "core/src/a/clock.cpp" at)
  expect("a clock reader reported for \"${line}\"" "${at}" "-1")
endforeach()
foreach(line
    "co_await runtime::sleep_for(clock, 100ms);" "auto t = clock.now();" "x.time(0);" "lifetime(0);"
    "std::chrono::steady_clock::time_point deadline;" "using Instant = std::chrono::steady_clock::time_point;")
  run_check(clock_ok "a/low.cpp|-|low" result output "int f() {\n  ${line}\n}\n")
  expect("\"${line}\" refused" "${result}" "0")
endforeach()

if(failures)
  message(FATAL_ERROR "layer table checks failed:${failures}")
endif()
