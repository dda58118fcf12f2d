# Precompiled headers for the agent library's layers and the test programs. Most of a file's
# compile time here is spent reading headers (the standard library's, Asio's, fmt's) and
# instantiating their templates, and the files of one target read much the same ones.
#
# vurn_shared_headers(TARGET [REACHED] SOURCES...) precompiles, for TARGET, the headers that at
# least a third of SOURCES include (two files at least; targets of fewer than four files read their
# headers as they are). Plainly a header counts for the files that name it. With REACHED it counts
# also for the files that reach it through the repository's own headers, and the target's own
# headers (those in the folder that holds all of SOURCES) are left out: the layers' files name few
# headers of their own but reach many of the layers below, whose reading was most of a layer's
# compile time. An edit of a lower layer's header shared that widely then rebuilds the whole
# layer (most of its files read that header anyway), an edit of the layer's own headers only the
# files that reach them, and no file sees the layer's own declarations that it doesn't include
# (a name in a nested namespace of the layer would hide the same name further out). The headers
# are named as the files name them, so that the generated header holds no path of the checkout
# and the compiler cache serves it to every checkout; its file carries no timestamp, which ccache
# needs besides its two sloppinesses (top CMakeLists.txt).

# Sets `out` to the headers `file` names, in the order it names them, each once.
function(vurn_named_headers file out)
  file(STRINGS ${file} lines REGEX "^#include [<\"][^>\"]+[>\"]")
  set(named "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^#include ([<\"][^>\"]+[>\"]).*" "\\1" header "${line}")
    if(NOT header IN_LIST named)
      list(APPEND named "${header}")
    endif()
  endforeach()
  set(${out} "${named}" PARENT_SCOPE)
endfunction()

# Sets `out` to the headers `file` reaches: those it names and, through each of the repository's
# headers among them (named by their path from the top), those that one reaches. Each header's
# answer is kept for the rest of the configuration.
function(vurn_reached_headers file out)
  string(MAKE_C_IDENTIFIER "${file}" id)
  get_property(known GLOBAL PROPERTY VURN_REACHED_${id} SET)
  if(known)
    get_property(reached GLOBAL PROPERTY VURN_REACHED_${id})
    set(${out} "${reached}" PARENT_SCOPE)
    return()
  endif()
  # An include loop ends here: what the header reaches is being gathered further up.
  set_property(GLOBAL PROPERTY VURN_REACHED_${id} "")
  vurn_named_headers(${file} reached)
  foreach(header IN LISTS reached)
    if(header MATCHES "^\"(.+)\"$" AND EXISTS ${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1})
      vurn_reached_headers(${PROJECT_SOURCE_DIR}/${CMAKE_MATCH_1} below)
      list(APPEND reached ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set_property(GLOBAL PROPERTY VURN_REACHED_${id} "${reached}")
  set(${out} "${reached}" PARENT_SCOPE)
endfunction()

# Sets `out` to the folder, from the top, that holds all of `sources` ("core/daemon/").
function(vurn_common_folder out)
  set(common "")
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_filename_component(dir ${rel} DIRECTORY)
    if(NOT DEFINED first)
      set(first 1)
      set(common "${dir}/")
    endif()
    while(NOT "${dir}/" MATCHES "^${common}" AND NOT common STREQUAL "")
      string(REGEX REPLACE "[^/]+/$" "" common "${common}")
    endwhile()
  endforeach()
  set(${out} "${common}" PARENT_SCOPE)
endfunction()

function(vurn_shared_headers target)
  cmake_parse_arguments(arg "REACHED" "" "" ${ARGN})
  set(sources ${arg_UNPARSED_ARGUMENTS})
  list(LENGTH sources count)
  if(count LESS 4)
    return()
  endif()
  if(arg_REACHED)
    vurn_common_folder(own ${sources})
  endif()
  set(headers "")
  foreach(src IN LISTS sources)
    if(arg_REACHED)
      vurn_reached_headers(${src} in_file)
      if(NOT own STREQUAL "")
        list(FILTER in_file EXCLUDE REGEX "^\"${own}")
      endif()
    else()
      vurn_named_headers(${src} in_file)
    endif()
    foreach(header IN LISTS in_file)
      string(MAKE_C_IDENTIFIER "${header}" id)
      if(NOT DEFINED seen_${id})
        set(seen_${id} 0)
        list(APPEND headers "${header}")
      endif()
      math(EXPR seen_${id} "${seen_${id}} + 1")
    endforeach()
  endforeach()
  math(EXPR third "${count} / 3")
  set(shared "")
  foreach(header IN LISTS headers)
    string(MAKE_C_IDENTIFIER "${header}" id)
    if(seen_${id} GREATER_EQUAL 2 AND seen_${id} GREATER_EQUAL third)
      list(APPEND shared "${header}")
    endif()
  endforeach()
  if(shared)
    target_precompile_headers(${target} PRIVATE ${shared})
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()
