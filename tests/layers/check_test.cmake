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

# A file's layer is its first folder, when that folder is a declared layer.
vurn_layer(low)
vurn_layer(mid  USES low)
vurn_layer(high USES mid)
expect("uses of high" "${VURN_LAYER_USES_high}" "mid")
foreach(case
    "low/x.hpp=low" "low/inner/x.cpp=low" "mid/y.cpp=mid" "high/z/w.hpp=high" "lowx/a.cpp="
    "other/a.cpp=" "low.hpp=" "cmake/a.cpp=")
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

# The table refuses a layer declared twice and a use of a layer not declared above.
foreach(table "vurn_layer(a)\nvurn_layer(a)\n" "vurn_layer(a USES b)\nvurn_layer(b)\n")
  file(WRITE ${WORK}/table/t.cmake "include(${CORE}/cmake/layers.cmake)\n${table}")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${WORK}/table/t.cmake RESULT_VARIABLE result
                  OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    string(APPEND failures "\n  the table took:\n${table}")
  endif()
endforeach()

# The include check over a tree: `tree` is a list of "path|included header" pairs ("-": includes
# nothing of the library; several headers joined by ","); `body` is added to every file,
# `readers` may read the time, `system_users` may name the system's clock, `env_readers` may read
# the environment; `program_files` are files of the program (paths from the top: app/src/x.cpp,
# each holding `body`), of which `program_env_readers` may read the environment.
function(run_check name tree out_result out_output)
  set(body "${ARGV4}")
  set(readers "${ARGV5}")
  set(system_users "${ARGV6}")
  set(env_readers "${ARGV7}")
  set(program_files "${ARGV8}")
  set(program_env_readers "${ARGV9}")
  set(src ${WORK}/${name}/core)
  file(REMOVE_RECURSE ${WORK}/${name})
  foreach(path IN LISTS program_files)
    file(WRITE ${WORK}/${name}/${path} "#include <vector>\n${body}")
  endforeach()
  set(files "")
  set(map "set(VURN_LAYERS low mid high)\nset(VURN_LAYER_USES_mid low)\nset(VURN_LAYER_USES_high mid)\n")
  foreach(entry IN LISTS tree)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 path)
    list(GET parts 1 included)
    set(text "#pragma once\n")
    if(NOT included STREQUAL "-")
      string(REPLACE "," ";" included "${included}")
      foreach(header IN LISTS included)
        string(APPEND text "  #  include \"core/${header}\"  // a comment\n")
      endforeach()
    endif()
    file(WRITE ${src}/${path} "${text}#include <vector>\n${body}")
    list(APPEND files ${path})
    string(REGEX MATCH "^[^/]+" layer "${path}")
    string(APPEND map "set(\"VURN_LAYER_OF_${path}\" ${layer})\n")
  endforeach()
  string(APPEND map "set(VURN_LAYER_FILES ${files})\nset(VURN_CLOCK_READER_FILES ${readers})\n"
                    "set(VURN_SYSTEM_CLOCK_FILES ${system_users})\nset(VURN_ENV_READER_FILES ${env_readers})\n"
                    "set(VURN_PROGRAM_FILES ${program_files})\n"
                    "set(VURN_PROGRAM_ENV_READER_FILES ${program_env_readers})\n")
  file(WRITE ${WORK}/${name}/map.cmake "${map}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DMAP=${WORK}/${name}/map.cmake -DSRC=${src} -DSTAMP=${WORK}/${name}/stamp
            -P ${CORE}/cmake/check_layers.cmake
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_result} ${result} PARENT_SCOPE)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  set(${out_output} "${flat}" PARENT_SCOPE)
endfunction()

function(expect_in what text)
  foreach(want ${ARGN})
    string(FIND "${text}" "${want}" at)
    if(at EQUAL -1)
      string(APPEND failures "\n  ${what}: the check's output lacks \"${want}\":\n${text}")
    endif()
  endforeach()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# Includes of the own layer and of used layers pass; headers of other libraries and unknown files
# are not the check's.
run_check(clean "low/a.hpp|-;mid/b.hpp|low/a.hpp;mid/b.cpp|mid/b.hpp;high/c.cpp|mid/b.hpp;high/d.cpp|not/there.hpp" result output)
expect("clean tree result" "${result}" "0")
if(NOT EXISTS ${WORK}/clean/stamp)
  string(APPEND failures "\n  a clean tree leaves no stamp")
endif()

# An include of a layer not used fails and names each one, from a header as from a source: up,
# and also down past a layer used in between (high uses mid, not low).
run_check(unused "low/a.hpp|high/c.hpp;mid/b.cpp|high/c.hpp;high/c.hpp|low/a.hpp;high/d.cpp|mid/b.hpp" result output)
if(result EQUAL 0)
  string(APPEND failures "\n  an include of an unused layer passed the check")
endif()
expect_in("unused layers" "${output}"
  "core/low/a.hpp (layer low) includes core/high/c.hpp (layer high), which low does not use"
  "core/mid/b.cpp (layer mid) includes core/high/c.hpp (layer high), which mid does not use"
  "core/high/c.hpp (layer high) includes core/low/a.hpp (layer low), which high does not use")
string(FIND "${output}" "core/high/d.cpp" at)
expect("a used layer's include reported" "${at}" "-1")
if(EXISTS ${WORK}/unused/stamp)
  string(APPEND failures "\n  a failed check left its stamp")
endif()

# Modules of one layer that include each other in a loop, through a header or a source, fail with
# the files that make the loop; a chain without a loop passes.
run_check(loop "mid/a.hpp|mid/b.hpp;mid/b.hpp|-;mid/b.cpp|mid/c.hpp;mid/c.hpp|-;mid/c.cpp|mid/a.hpp;mid/d.cpp|mid/a.hpp" result output)
if(result EQUAL 0)
  string(APPEND failures "\n  a loop between modules passed the check")
endif()
expect_in("module loop" "${output}" "core/mid/a.hpp includes core/mid/b.hpp"
  "core/mid/b.cpp includes core/mid/c.hpp" "core/mid/c.cpp includes core/mid/a.hpp")
string(FIND "${output}" "core/mid/d.cpp" at)
expect("a module outside the loop reported" "${at}" "-1")
run_check(loop_pair "mid/a.hpp|mid/b.hpp;mid/b.hpp|-;mid/b.cpp|mid/a.hpp;mid/c.hpp|-;mid/c.cpp|mid/a.hpp" result output)
if(result EQUAL 0)
  string(APPEND failures "\n  a loop between two modules passed the check")
endif()
expect_in("two-module loop" "${output}" "core/mid/a.hpp includes core/mid/b.hpp"
  "core/mid/b.cpp includes core/mid/a.hpp")
string(FIND "${output}" "core/mid/c.cpp" at)
expect("a module leading into the loop reported" "${at}" "-1")

# Time read or slept without a runtime::Clock, outside the files allowed to.
foreach(line
    "auto t = std::chrono::steady_clock::now();" "auto w = std::chrono::system_clock::now ();"
    "std::this_thread::sleep_for(d);" "const auto s = std::time(nullptr);" "if (time(0) > 5) {}"
    "clock_gettime(CLOCK_MONOTONIC, &ts);" "using steady = std::chrono::steady_clock;"
    "typedef std::chrono::system_clock wall;")
  run_check(clock "low/a.cpp|-;low/clock.cpp|-" result output "int f() {\n  ${line}\n}\n" "low/clock.cpp")
  string(FIND "${output}" "core/low/a.cpp: ${line}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "\n  \"${line}\" was not refused:\n${output}")
  endif()
  string(FIND "${output}" "core/low/clock.cpp" at)
  expect("a clock reader reported for \"${line}\"" "${at}" "-1")
endforeach()
foreach(line
    "co_await runtime::sleep_for(clock, 100ms);" "auto t = clock.now();" "x.time(0);" "lifetime(0);"
    "std::chrono::steady_clock::time_point deadline;" "using Instant = std::chrono::steady_clock::time_point;")
  run_check(clock_ok "low/a.cpp|-" result output "int f() {\n  ${line}\n}\n")
  expect("\"${line}\" refused" "${result}" "0")
endforeach()

# The system's clock named outside the files allowed to, in code, a default or a fall-back; a
# comment line that names it, and a clock handed in, pass.
foreach(line
    "auto now = runtime::Clock::system().now();" "void f(Clock& clock = Clock::system());"
    "Clock* c = given ? given : &runtime::Clock::system ();")
  run_check(system_clock "low/a.cpp|-;low/start.cpp|-" result output "int f() {\n  ${line}\n}\n" "" "low/start.cpp")
  string(FIND "${output}" "core/low/a.cpp: ${line}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "\n  \"${line}\" was not refused:\n${output}")
  endif()
  expect_in("the system clock's rule" "${output}" "uses the system's clock outside start-up")
  string(FIND "${output}" "core/low/start.cpp" at)
  expect("a start-up file reported for \"${line}\"" "${at}" "-1")
endforeach()
foreach(line "// Clock::system() in production, a ManualClock in tests" "co_await sleep_for(clock, 20ms);"
             "runtime::Clock& clock = *request.clock;")
  run_check(system_clock_ok "low/a.cpp|-" result output "int f() {\n  ${line}\n}\n")
  expect("\"${line}\" refused" "${result}" "0")
endforeach()

# The environment read outside the settings reader, in code; a comment line that names getenv,
# a name that only ends in it, and the settings handed in, pass.
foreach(line
    "const char* v = std::getenv(\"TESSARYN_SERVE_PORT\");" "if (getenv (\"HOME\")) return 1;"
    "auto p = ::secure_getenv(\"PATH\");")
  run_check(env "low/a.cpp|-;low/settings.cpp|-" result output "int f() {\n  ${line}\n}\n" "" "" "low/settings.cpp")
  string(FIND "${output}" "core/low/a.cpp: ${line}" at)
  if(result EQUAL 0 OR at EQUAL -1)
    string(APPEND failures "\n  \"${line}\" was not refused:\n${output}")
  endif()
  expect_in("the environment's rule" "${output}" "reads the environment outside the settings reader")
  string(FIND "${output}" "core/low/settings.cpp" at)
  expect("the settings reader reported for \"${line}\"" "${at}" "-1")
endforeach()
# The same for the program's own files: a file of the program that reads the environment is
# refused unless it is one allowed to, and the agent library's own readers allow none of them.
foreach(line
    "const char* v = std::getenv(\"TESSARYN_DEV_RUN\");" "auto p = ::secure_getenv(\"PATH\");")
  run_check(program_env "low/a.cpp|-;low/settings.cpp|-" result output "int f() {\n  ${line}\n}\n" "" ""
            "low/settings.cpp;low/a.cpp" "app/src/runner.cpp;app/src/start.cpp;app/src/ui/theme.cpp"
            "app/src/start.cpp")
  foreach(file app/src/runner.cpp app/src/ui/theme.cpp)
    string(FIND "${output}" " ${file}: ${line}" at)
    if(result EQUAL 0 OR at EQUAL -1)
      string(APPEND failures "\n  \"${line}\" in ${file} was not refused:\n${output}")
    endif()
  endforeach()
  expect_in("the program's environment rule" "${output}" "The program reads the environment outside its start")
  foreach(allowed "app/src/start.cpp" "core/low/a.cpp")
    string(FIND "${output}" "${allowed}:" at)
    expect("${allowed} reported for \"${line}\"" "${at}" "-1")
  endforeach()
endforeach()
run_check(program_env_ok "low/a.cpp|-" result output "int f() {\n  auto hint = ctx.settings.dev_run;\n}\n" "" "" ""
          "app/src/runner.cpp;app/src/start.cpp" "")
expect("the program's settings handed down refused" "${result}" "0")

foreach(line "// getenv(\"TESSARYN_SERVE_PORT\") is read once, by the settings reader" "int p = my_getenv_port;"
             "auto port = settings.serve_port;" "x.safe_getenv_count(1);")
  run_check(env_ok "low/a.cpp|-" result output "int f() {\n  ${line}\n}\n")
  expect("\"${line}\" refused" "${result}" "0")
endforeach()

# A file's namespace follows its folder: the folder's own, one inside it, and blocks that only
# declare another namespace's classes pass; the foundation's is vurn_core and the namespaces
# inside it that are not named after a layer.
foreach(case
    "mid/a.cpp|namespace vurn_core::mid {\nint f() { return 1; }\n}  // namespace vurn_core::mid\n"
    "mid/sub/a.hpp|namespace vurn_core::mid::sub::detail {\nint f();\n}\n"
    "mid/a.cpp|namespace {\nint x = 0;\n}\nnamespace vurn_core::mid {\nnamespace detail {\nint y = 0;\n}\n}\n"
    "mid/a.hpp|namespace vurn_core::high {\nclass Client;\nstruct Reply;  // a comment\n}\nnamespace vurn_core::low::inner { enum class Kind : int; }\nnamespace vurn_core::mid {\nint f();\n}\n"
    "mid/a.hpp|namespace vurn_core::high {\nclass A;\nnamespace deep {\ntemplate <class T>\nstruct B;\n}  // namespace deep\n}\n"
    "foundation/a.hpp|namespace vurn_core {\nint f();\n}\nnamespace vurn_core::log {\nint g();\n}\n")
  string(FIND "${case}" "|" at)
  string(SUBSTRING "${case}" 0 ${at} path)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${case}" ${at} -1 body)
  run_check(namespace_ok "${path}|-" result output "${body}")
  expect("namespace in ${path} refused: ${output}" "${result}" "0")
endforeach()
foreach(case
    "mid/a.cpp|vurn_core::high|vurn_core::mid|namespace vurn_core::high {\nint f() { return 1; }\n}\n"
    "mid/sub/a.cpp|vurn_core::mid|vurn_core::mid::sub|namespace vurn_core::mid {\nint f();\n}\n"
    "mid/a.cpp|vurn_core|vurn_core::mid|namespace vurn_core {\nint f();\n}\n"
    "mid/a.cpp|vurn_core::middle|vurn_core::mid|namespace vurn_core::middle {\nint f();\n}\n"
    "mid/a.hpp|vurn_core::high|vurn_core::mid|namespace vurn_core::high {\nusing Port = int;\n}\n"
    "mid/a.hpp|vurn_core::high|vurn_core::mid|namespace vurn_core::high {\nclass Client;\nint port();\n}\n"
    "foundation/a.hpp|vurn_core::mid|vurn_core|namespace vurn_core::mid {\nstruct Error { int x; };\n}\n")
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|([^|]*)\\|" head "${case}")
  set(path "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(want "${CMAKE_MATCH_3}")
  string(LENGTH "${head}" at)
  string(SUBSTRING "${case}" ${at} -1 body)
  run_check(namespace "${path}|-;low/b.cpp|-" result output "${body}")
  if(result EQUAL 0)
    string(APPEND failures "\n  namespace ${name} in ${path} passed the check")
  endif()
  expect_in("namespace ${name} in ${path}" "${output}" "core/${path}: namespace ${name} (the folder's is ${want})")
endforeach()

if(failures)
  message(FATAL_ERROR "layer table checks failed:${failures}")
endif()
