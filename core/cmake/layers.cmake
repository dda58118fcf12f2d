# Helpers of the layer table in core/CMakeLists.txt.
#
# vurn_layer(NAME ENTRY...) appends a layer above the ones declared before it. An entry is a
# folder or a module path under src/ without extension: "state" holds everything in src/state/,
# "facts" holds facts.hpp and facts.cpp, "daemon/status/publish" holds just that module. A file
# belongs to the layer of the longest entry that holds it.

set(VURN_LAYER_ORDER "")

macro(vurn_layer name)
  list(APPEND VURN_LAYER_ORDER ${name})
  set(VURN_LAYER_ENTRIES_${name} ${ARGN})
endmacro()

# Sets `out` to the layer of `file` (a path relative to src/), or to "" when no entry holds it.
function(vurn_layer_of file out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${file}")
  set(best "")
  set(best_length -1)
  foreach(layer IN LISTS VURN_LAYER_ORDER)
    foreach(entry IN LISTS VURN_LAYER_ENTRIES_${layer})
      string(LENGTH "${entry}" length)
      if(length LESS_EQUAL best_length)
        continue()
      endif()
      string(FIND "${file}" "${entry}/" at)
      if(stem STREQUAL entry OR at EQUAL 0)
        set(best ${layer})
        set(best_length ${length})
      endif()
    endforeach()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when one of the entries (folders or modules, as in the layer table) holds
# `file`.
function(vurn_entries_hold file out)
  string(REGEX REPLACE "\\.[^./]*$" "" stem "${file}")
  foreach(entry IN LISTS ARGN)
    string(FIND "${file}" "${entry}/" at)
    if(stem STREQUAL entry OR at EQUAL 0)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Fails configuration when an entry is listed twice.
function(vurn_layer_check_entries)
  set(seen "")
  foreach(layer IN LISTS VURN_LAYER_ORDER)
    foreach(entry IN LISTS VURN_LAYER_ENTRIES_${layer})
      if(entry IN_LIST seen)
        message(FATAL_ERROR "core/CMakeLists.txt: the layer table lists \"${entry}\" twice")
      endif()
      list(APPEND seen ${entry})
    endforeach()
  endforeach()
endfunction()
