# Run as a build step before any layer compiles:
#   cmake -DMAP=<layer map> -DSRC=<core/src> -DSTAMP=<stamp file> -P check_layers.cmake
# Fails when a file includes a header of a layer above its own, or reads the time itself outside
# the files allowed to (VURN_CLOCK_READER_FILES), naming every such line.

cmake_minimum_required(VERSION 3.25)
include(${MAP})

set(rank 0)
foreach(layer IN LISTS VURN_LAYER_ORDER)
  set(rank_${layer} ${rank})
  math(EXPR rank "${rank} + 1")
endforeach()

set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]vurn_core/([^\">]*)[\">]")
# Reading the time or sleeping without a runtime::Clock (also through a name for the clock).
set(clock_line "(steady_clock|system_clock|high_resolution_clock)::now[ \t]*\\(|(=|typedef)[ \t]*(std::)?(chrono::)?(steady_clock|system_clock|high_resolution_clock)[ \t]*[;A-Za-z_]|this_thread::sleep_(for|until)|clock_gettime|gettimeofday|(^|[^A-Za-z0-9_:.>])(std::)?time[ \t]*\\([ \t]*(nullptr|NULL|0)[ \t]*\\)")
set(clock_faults "")
foreach(file IN LISTS VURN_LAYER_FILES)
  if(file IN_LIST VURN_CLOCK_READER_FILES)
    continue()
  endif()
  file(STRINGS "${SRC}/${file}" lines REGEX "${clock_line}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(APPEND clock_faults "\n  core/src/${file}: ${line}")
  endforeach()
endforeach()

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

set(failed FALSE)
if(clock_faults)
  message(SEND_ERROR "The agent library reads the time without a runtime::Clock:${clock_faults}\n"
    "Take a runtime::Clock& (Clock::system() in production, a ManualClock in tests) and use its "
    "now(), wall_now(), sleep_for or block_for. Files allowed to read the time themselves are listed "
    "in core/CMakeLists.txt (VURN_CLOCK_READERS).")
  set(failed TRUE)
endif()
if(faults)
  string(REPLACE ";" " < " order "${VURN_LAYER_ORDER}")
  set(failed TRUE)
  message(SEND_ERROR "A layer of the agent library includes a layer above it:${faults}\n"
    "Layers, lowest first: ${order}. A file may include headers of its own layer and of lower "
    "ones only: move the code that needs the higher layer up, or pass what it needs in. The "
    "table that assigns files to layers is in core/CMakeLists.txt.")
endif()
if(failed)
  message(FATAL_ERROR "The agent library's layer check failed (see above).")
endif()
file(TOUCH "${STAMP}")
