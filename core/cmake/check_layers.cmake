# Run as a build step before any layer compiles:
#   cmake -DMAP=<layer map> -DSRC=<core/src> -DSTAMP=<stamp file> -P check_layers.cmake
# Fails when a file includes a header of a layer above its own, naming every such include.

include(${MAP})

set(rank 0)
foreach(layer IN LISTS VURN_LAYER_ORDER)
  set(rank_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]vurn_core/([^\">]*)[\">]")
set(faults "")
foreach(file IN LISTS VURN_LAYER_FILES)
  set(layer "${VURN_LAYER_OF_${file}}")
  file(STRINGS "${SRC}/${file}" lines REGEX "${include_line}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_line}" ignored "${line}")
    set(header "${CMAKE_MATCH_1}")
    set(header_layer "${VURN_LAYER_OF_${header}}")
    if(header_layer STREQUAL "")
      continue()  # not a file of the library: the compiler reports it
    endif()
    if(rank_${header_layer} GREATER rank_${layer})
      string(APPEND faults "\n  core/src/${file} (layer ${layer}) includes vurn_core/${header} (layer ${header_layer})")
    endif()
  endforeach()
endforeach()

if(faults)
  string(REPLACE ";" " < " order "${VURN_LAYER_ORDER}")
  message(FATAL_ERROR "A layer of the agent library includes a layer above it:${faults}\n"
    "Layers, lowest first: ${order}. A file may include headers of its own layer and of lower "
    "ones only: move the code that needs the higher layer up, or pass what it needs in. The "
    "table that assigns files to layers is in core/CMakeLists.txt.")
endif()
file(TOUCH "${STAMP}")
