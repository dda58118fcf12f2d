# Run as a build step before any layer compiles:
#   cmake -DMAP=<layer map> -DSRC=<core folder> -DSTAMP=<stamp file> -P check_layers.cmake
# Fails, naming every line or file at fault, when
# - a file includes a header of a layer that its own layer does not use (core/CMakeLists.txt),
# - the modules of one layer include each other in a loop (a module is a header with its source:
#   core/serve/bodies.hpp and core/serve/bodies.cpp), or
# - a file reads the time itself outside the files allowed to (VURN_CLOCK_READER_FILES), or
# - a file names the system's clock (runtime::Clock::system()) outside the files allowed to
#   (VURN_SYSTEM_CLOCK_FILES): everything else is handed the agent's clock, or
# - a file reads the environment (getenv, secure_getenv) outside the files allowed to
#   (VURN_ENV_READER_FILES): everything else is handed the settings read at start-up; the same
#   for the program's own files (VURN_PROGRAM_FILES, paths from the repository's top, allowed:
#   VURN_PROGRAM_ENV_READER_FILES), or
# - a file opens a namespace that does not follow its folder: core/control/onboard/x.cpp is in
#   vurn_core::control::onboard or a namespace inside it, a file of the foundation in vurn_core or a
#   namespace inside it that is not named after a layer. Blocks that only declare names of another
#   namespace (`namespace vurn_core::http { class Client; }`) are passed over.

cmake_minimum_required(VERSION 3.25)
include(${MAP})

set(include_line "^[ \t]*#[ \t]*include[ \t]*[\"<]core/([^\">]*)[\">]")
# Reading the time or sleeping without a runtime::Clock (also through a name for the clock).
set(clock_line "(steady_clock|system_clock|high_resolution_clock)::now[ \t]*\\(|(=|typedef)[ \t]*(std::)?(chrono::)?(steady_clock|system_clock|high_resolution_clock)[ \t]*[;A-Za-z_]|this_thread::sleep_(for|until)|clock_gettime|gettimeofday|(^|[^A-Za-z0-9_:.>])(std::)?time[ \t]*\\([ \t]*(nullptr|NULL|0)[ \t]*\\)")

# The system's clock named.
set(system_clock_line "Clock::system[ \t]*\\(")

# The environment read.
set(env_line "(^|[^A-Za-z0-9_])(secure_)?getenv[ \t]*\\(")

# A block that only declares names of its namespace: classes, structs, enums and namespaces
# inside it that do the same, with comments between them.
set(space "[ \t\r\n]")
set(declaration "(template${space}*<[^;{}<>]*>${space}*)?(class|struct|union|enum)${space}+[^;{}()=]*;")
set(comment "//[^\n]*")
set(inner_block "namespace${space}+[A-Za-z_0-9:]+${space}*{(${space}+|${declaration}|${comment})*}")
set(declaring_block "namespace${space}+vurn_core[A-Za-z_0-9:]*${space}*{(${space}+|${declaration}|${comment}|${inner_block})*}")
set(namespace_opening "namespace${space}+(vurn_core[A-Za-z_0-9:]*)${space}*{")

# Appends to the variable `faults_var` each namespace that `file` opens and that does not follow
# its folder.
function(vurn_namespaces_at_fault file faults_var)
  get_filename_component(folder "${file}" DIRECTORY)
  string(REPLACE "/" "::" want "vurn_core::${folder}")
  set(foundation FALSE)
  if(folder STREQUAL "foundation")
    set(want "vurn_core")
    set(foundation TRUE)
  endif()
  file(READ "${SRC}/${file}" text)
  string(REGEX REPLACE "${declaring_block}" "" text "${text}")
  string(REGEX MATCHALL "${namespace_opening}" openings "${text}")
  set(found "${${faults_var}}")
  foreach(opening IN LISTS openings)
    string(REGEX MATCH "${namespace_opening}" ignored "${opening}")
    set(name "${CMAKE_MATCH_1}")
    set(follows FALSE)
    if(name STREQUAL want)
      set(follows TRUE)
    elseif(name MATCHES "^${want}::([A-Za-z_0-9]+)")
      set(follows TRUE)
      if(foundation AND CMAKE_MATCH_1 IN_LIST VURN_LAYERS)
        set(follows FALSE)  # a foundation file in the namespace of another layer
      endif()
    endif()
    if(NOT follows)
      string(APPEND found "\n  core/${file}: namespace ${name} (the folder's is ${want})")
    endif()
  endforeach()
  set(${faults_var} "${found}" PARENT_SCOPE)
endfunction()

# Appends to the variable `faults_var` each line of `file` that matches `regex` and is not a
# comment line, unless `file` is in the list variable `allowed_var`. `file` is a path below
# `files_dir`, shown after `files_shown`.
set(files_dir "${SRC}")
set(files_shown "core/")
function(vurn_lines_at_fault file regex allowed_var faults_var)
  if(file IN_LIST ${allowed_var})
    return()
  endif()
  file(STRINGS "${files_dir}/${file}" lines REGEX "${regex}")
  set(text "${${faults_var}}")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(NOT line MATCHES "^//")
      string(APPEND text "\n  ${files_shown}${file}: ${line}")
    endif()
  endforeach()
  set(${faults_var} "${text}" PARENT_SCOPE)
endfunction()

set(clock_faults "")
set(namespace_faults "")
set(system_clock_faults "")
set(env_faults "")
set(faults "")
set(modules "")
foreach(file IN LISTS VURN_LAYER_FILES)
  set(layer "${VURN_LAYER_OF_${file}}")
  string(REGEX REPLACE "\\.[^./]*$" "" module "${file}")
  list(APPEND modules "${module}")
  vurn_lines_at_fault("${file}" "${clock_line}" VURN_CLOCK_READER_FILES clock_faults)
  vurn_lines_at_fault("${file}" "${system_clock_line}" VURN_SYSTEM_CLOCK_FILES system_clock_faults)
  vurn_lines_at_fault("${file}" "${env_line}" VURN_ENV_READER_FILES env_faults)
  vurn_namespaces_at_fault("${file}" namespace_faults)
  file(STRINGS "${SRC}/${file}" lines REGEX "${include_line}")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "${include_line}" ignored "${line}")
    set(header "${CMAKE_MATCH_1}")
    set(header_layer "${VURN_LAYER_OF_${header}}")
    if(header_layer STREQUAL "")
      continue()  # not a file of the library: the compiler reports it
    endif()
    if(NOT header_layer STREQUAL layer)
      if(NOT header_layer IN_LIST VURN_LAYER_USES_${layer})
        string(APPEND faults "\n  core/${file} (layer ${layer}) includes core/${header} (layer ${header_layer}), which ${layer} does not use")
      endif()
      continue()
    endif()
    string(REGEX REPLACE "\\.[^./]*$" "" target "${header}")
    if(NOT target STREQUAL module)
      list(APPEND "edges_${module}" "${target}")
      if(NOT DEFINED "edge_${module}--${target}")
        set("edge_${module}--${target}" "core/${file} includes core/${header}")
      endif()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES modules)

# Loops between modules: take away, round by round, every module whose includes all lead to
# modules already taken away; what stays is in a loop or leads into one. Then search from each
# module left, not yet in a loop found, for a way back to it.
set(left ${modules})
set(changed TRUE)
while(changed)
  set(changed FALSE)
  set(still "")
  foreach(module IN LISTS left)
    set(stays FALSE)
    foreach(target IN LISTS "edges_${module}")
      if(target IN_LIST left)
        set(stays TRUE)
        break()
      endif()
    endforeach()
    if(stays)
      list(APPEND still "${module}")
    else()
      set(changed TRUE)
    endif()
  endforeach()
  set(left ${still})
endwhile()

set(loop_faults "")
set(reported "")
foreach(start IN LISTS left)
  if(start IN_LIST reported)
    continue()
  endif()
  # Breadth first from `start`; `from_<m>` is the module that reached m.
  set(queue "${start}")
  set(seen "")
  set(last "")
  while(queue AND last STREQUAL "")
    list(POP_FRONT queue at)
    foreach(target IN LISTS "edges_${at}")
      if(NOT target IN_LIST left)
        continue()
      endif()
      if(target STREQUAL start)
        set(last "${at}")
        break()
      endif()
      if(NOT target IN_LIST seen)
        list(APPEND seen "${target}")
        set("from_${target}" "${at}")
        list(APPEND queue "${target}")
      endif()
    endforeach()
  endwhile()
  if(last STREQUAL "")
    continue()
  endif()
  set(loop "${start}")
  set(at "${last}")
  while(NOT at STREQUAL start)
    list(INSERT loop 1 "${at}")
    set(at "${from_${at}}")
  endwhile()
  list(APPEND reported ${loop})
  list(APPEND loop "${start}")
  set(text "")
  set(previous "")
  foreach(module IN LISTS loop)
    if(NOT previous STREQUAL "")
      string(APPEND text "\n    ${edge_${previous}--${module}}")
    endif()
    set(previous "${module}")
  endforeach()
  string(REPLACE ";" " -> " names "${loop}")
  string(APPEND loop_faults "\n  ${names}:${text}")
endforeach()

set(failed FALSE)
if(clock_faults)
  message(SEND_ERROR "The agent library reads the time without a runtime::Clock:${clock_faults}\n"
    "Take a runtime::Clock& (Clock::system() in production, a ManualClock in tests) and use its "
    "now(), wall_now(), sleep_for or block_for. Files allowed to read the time themselves are listed "
    "in core/CMakeLists.txt (VURN_CLOCK_READERS).")
  set(failed TRUE)
endif()
if(system_clock_faults)
  message(SEND_ERROR "The agent library uses the system's clock outside start-up:${system_clock_faults}\n"
    "Take the runtime::Clock& your caller is given (the agent picks its clock at start-up; tests "
    "hand in a ManualClock). Files allowed to name Clock::system() are listed in "
    "core/CMakeLists.txt (VURN_SYSTEM_CLOCK_USERS).")
  set(failed TRUE)
endif()
# The program's own files read the environment only where they are allowed to.
set(files_dir "${SRC}/..")
set(files_shown "")
set(program_env_faults "")
foreach(file IN LISTS VURN_PROGRAM_FILES)
  vurn_lines_at_fault("${file}" "${env_line}" VURN_PROGRAM_ENV_READER_FILES program_env_faults)
endforeach()
if(program_env_faults)
  message(SEND_ERROR "The program reads the environment outside its start:${program_env_faults}\n"
    "Take the setting from the facts::Settings that the program's start read and hands down "
    "(a command's CliContext, the desktop's UiStart). Files allowed to read the environment are "
    "listed in core/CMakeLists.txt (VURN_PROGRAM_ENV_READERS).")
  set(failed TRUE)
endif()
if(env_faults)
  message(SEND_ERROR "The agent library reads the environment outside the settings reader:${env_faults}\n"
    "Take the setting from the facts::Settings that start-up read (facts/settings.hpp) and hands "
    "down. Files allowed to read the environment are listed in core/CMakeLists.txt "
    "(VURN_ENV_READERS).")
  set(failed TRUE)
endif()
if(namespace_faults)
  set(failed TRUE)
  message(SEND_ERROR "A file of the agent library is in a namespace that does not follow its folder:${namespace_faults}\n"
    "A file's namespace is vurn_core:: and its folder's path (core/control/onboard/x.cpp: "
    "vurn_core::control::onboard), or a namespace inside that; the foundation's is vurn_core. "
    "Rename the namespace, or move the file to the folder of the layer it belongs to.")
endif()
if(faults)
  set(failed TRUE)
  message(SEND_ERROR "A layer of the agent library includes a layer it does not use:${faults}\n"
    "Each layer of the table in core/CMakeLists.txt names the layers it uses. Move the code to "
    "the layer it belongs to, or pass in what it needs; name a layer there only when the design "
    "says this layer stands on it.")
endif()
if(loop_faults)
  set(failed TRUE)
  message(SEND_ERROR "Modules of the agent library include each other in a loop:${loop_faults}\n"
    "A module is a header with its source file. Split out what both sides need, or pass it in, "
    "so that one of the two no longer includes the other.")
endif()
if(failed)
  message(FATAL_ERROR "The agent library's layer check failed (see above).")
endif()
file(TOUCH "${STAMP}")
