# Lists what the executable exports for the desktop shell's modules: every symbol a module uses
# without defining it (the agent's functions, the ones the executable forces in from its
# libraries) and every weak one it defines (template and inline instances, whose static data, such
# as Asio's per-thread records and service ids, must be the executable's one copy).
# A name the executable doesn't define (a desktop library's, or the shell module's for the web
# module) is left to the loader.
#   cmake -DNM=<nm> -DMODULES=<module;...> -DEXPORTS=<dynamic list> -DUNDEFINED=<response file> -P shell_exports.cmake
set(listing "")
foreach(module IN LISTS MODULES)
  execute_process(COMMAND ${NM} -D --format=posix ${module}
    OUTPUT_VARIABLE one RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${NM} failed on ${module}")
  endif()
  string(APPEND listing "${one}")
endforeach()
string(REPLACE "\n" ";" lines "${listing}")
set(exports "{\n")
set(undefined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ ]+) ([A-Za-z])")
    set(name "${CMAKE_MATCH_1}")
    set(kind "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "@.*$" "" name "${name}")
    if(kind MATCHES "^[UVWuvw]$")
      string(APPEND exports "  \"${name}\";\n")
    endif()
    if(kind STREQUAL "U")
      string(APPEND undefined "--undefined=${name}\n")
    endif()
  endif()
endforeach()
string(APPEND exports "};\n")
file(WRITE ${EXPORTS}.new "${exports}")
file(WRITE ${UNDEFINED}.new "${undefined}")
# Rewritten only when the lists change, so that an unchanged module relinks nothing.
file(COPY_FILE ${EXPORTS}.new ${EXPORTS} ONLY_IF_DIFFERENT)
file(COPY_FILE ${UNDEFINED}.new ${UNDEFINED} ONLY_IF_DIFFERENT)
