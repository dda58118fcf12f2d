# Helpers of the layer table in core/CMakeLists.txt.
#
# vurn_layer(NAME [USES LAYER...]) declares the layer whose files are everything under core/NAME/,
# and the layers its files may include. A layer can use only layers declared above it, so the
# graph of layers has no loop; what a layer does not name it cannot include, even where a layer it
# uses could.

set(VURN_LAYERS "")

macro(vurn_layer name)
  cmake_parse_arguments(_vurn_layer "" "" "USES" ${ARGN})
  if(_vurn_layer_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "core/CMakeLists.txt: vurn_layer(${name} ...) takes USES and layer names only")
  endif()
  if("${name}" IN_LIST VURN_LAYERS)
    message(FATAL_ERROR "core/CMakeLists.txt: the layer table declares \"${name}\" twice")
  endif()
  foreach(_vurn_used IN LISTS _vurn_layer_USES)
    if(NOT "${_vurn_used}" IN_LIST VURN_LAYERS)
      message(FATAL_ERROR "core/CMakeLists.txt: layer \"${name}\" uses \"${_vurn_used}\", which is "
        "not declared above it (a layer can use only the layers declared before it)")
    endif()
  endforeach()
  list(APPEND VURN_LAYERS ${name})
  set(VURN_LAYER_USES_${name} ${_vurn_layer_USES})
endmacro()

# Sets `out` to the layer of `file` (a path relative to core/): its first folder when that folder
# is a declared layer, else "".
function(vurn_layer_of file out)
  set(layer "")
  if(file MATCHES "^([^/]+)/")
    if("${CMAKE_MATCH_1}" IN_LIST VURN_LAYERS)
      set(layer ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

# Sets `out` to TRUE when one of the entries (folders or modules below core/, without extension)
# holds `file`.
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
