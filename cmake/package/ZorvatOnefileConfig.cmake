# Zorvat Onefile's CMake package: find_package(ZorvatOnefile CONFIG REQUIRED), then
#
#   onefile_add_executable(<name> MAIN <target> [APP_DIR <dir>] [FILES <file>...]
#                          [ICON <file>] [SPLASH <png>] [PRODUCT <text>] [COMPANY <text>]
#                          [VERSION <a.b.c>] [DESCRIPTION <text>] [COPYRIGHT <text>]
#                          [TARGET_DIR <spec>] [LEVEL <n>] [CONSOLE|WINDOWED])
#
# packs <name>.exe (in the current binary directory) as a target of the build: the main
# module built by <target> at the top (a DLL that exports run_code, or an executable,
# which the packer's ready runner starts), the files of APP_DIR below it as they lie,
# FILES at the top beside the main module. CONSOLE makes a console program (the packer's
# --console), WINDOWED a GUI one (--windowed); without either a DLL's application is a GUI
# program and a program (NAME.exe) keeps its own kind. It packs again when the content,
# size or time of an input changed, and when a file was added to APP_DIR, removed from it
# or renamed; the packer's one-line errors are the build's errors. The packer runs on the
# build host: onefile-pack on Linux (the module cross-built with mingw-w64, for instance
# with the toolchain file mingw-w64-x86_64.cmake installed beside this file),
# onefile-pack.exe on Windows.
cmake_minimum_required(VERSION 3.20)

get_filename_component(_onefile_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(CMAKE_HOST_WIN32)
  set(_onefile_packer "${_onefile_prefix}/bin/onefile-pack.exe")
else()
  set(_onefile_packer "${_onefile_prefix}/bin/onefile-pack")
endif()
if(NOT EXISTS "${_onefile_packer}")
  set(ZorvatOnefile_FOUND FALSE)
  set(ZorvatOnefile_NOT_FOUND_MESSAGE "no packer for this host in ${_onefile_prefix}/bin")
  return()
endif()
set(ZORVAT_ONEFILE_PACKER "${_onefile_packer}" CACHE FILEPATH "onefile-pack of the installed Zorvat Onefile")
unset(_onefile_packer)
unset(_onefile_prefix)

function(onefile_add_executable name)
  cmake_parse_arguments(P "CONSOLE;WINDOWED" "MAIN;APP_DIR;ICON;SPLASH;PRODUCT;COMPANY;VERSION;DESCRIPTION;COPYRIGHT;TARGET_DIR;LEVEL"
                        "FILES" ${ARGN})
  if(NOT P_MAIN OR NOT TARGET "${P_MAIN}")
    message(FATAL_ERROR "onefile_add_executable(${name}): MAIN must name the target of the main DLL or program")
  endif()
  if(P_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "onefile_add_executable(${name}): unknown arguments ${P_UNPARSED_ARGUMENTS}")
  endif()

  set(stage "${CMAKE_CURRENT_BINARY_DIR}/${name}.onefile")
  set(app "${stage}/app")
  set(output "${CMAKE_CURRENT_BINARY_DIR}/${name}.exe")
  set(stamp "${stage}/inputs.stamp")
  file(MAKE_DIRECTORY "${stage}")
  # Every input but the main module, which the build makes and dates itself.
  set(inputs "")

  # The application directory is put together afresh for each packing, so that a file
  # removed from APP_DIR or FILES is gone from the executable too, and by the packer
  # itself: links out of APP_DIR, link loops, names Windows cannot hold and two inputs for
  # one name fail the build with the packer's own line.
  set(stage_inputs --main "$<TARGET_FILE:${P_MAIN}>")
  if(P_APP_DIR)
    get_filename_component(app_dir "${P_APP_DIR}" ABSOLUTE)
    if(NOT IS_DIRECTORY "${app_dir}")
      message(FATAL_ERROR "onefile_add_executable(${name}): APP_DIR ${P_APP_DIR} is no directory (${app_dir})")
    endif()
    list(APPEND inputs "${app_dir}")
    list(APPEND stage_inputs --app-dir "${app_dir}")
  endif()
  foreach(file ${P_FILES})
    get_filename_component(file "${file}" ABSOLUTE)
    list(APPEND inputs "${file}")
    list(APPEND stage_inputs "${file}")
  endforeach()
  set(assemble COMMAND "${CMAKE_COMMAND}" -E rm -rf "${app}"
               COMMAND "${ZORVAT_ONEFILE_PACKER}" --stage "${app}" ${stage_inputs})

  set(options --quiet)
  foreach(option ICON SPLASH)
    if(P_${option})
      get_filename_component(file "${P_${option}}" ABSOLUTE)
      string(TOLOWER "${option}" flag)
      list(APPEND options "--${flag}" "${file}")
      list(APPEND inputs "${file}")
    endif()
  endforeach()
  foreach(option PRODUCT COMPANY VERSION DESCRIPTION COPYRIGHT LEVEL)
    if(DEFINED P_${option})
      string(TOLOWER "${option}" flag)
      list(APPEND options "--${flag}" "${P_${option}}")
    endif()
  endforeach()
  if(P_CONSOLE AND P_WINDOWED)
    message(FATAL_ERROR "onefile_add_executable(${name}): CONSOLE and WINDOWED exclude each other")
  elseif(P_CONSOLE)
    list(APPEND options --console)
  elseif(P_WINDOWED)
    list(APPEND options --windowed)
  endif()
  if(DEFINED P_TARGET_DIR)
    list(APPEND options --target-dir "${P_TARGET_DIR}")
  endif()

  # File times alone would miss a file replaced by a copy with an older time (cp -p, mv,
  # an unpacked archive), and a file list of CMake's own cannot hold a name with ';' or
  # '['. The packer lists the inputs at every build instead, rewriting the stamp only when
  # a name, size or time changed in either direction, and the build packs again by it.
  add_custom_target(${name}_inputs
    COMMAND "${ZORVAT_ONEFILE_PACKER}" --stamp "${stamp}" ${inputs}
    BYPRODUCTS "${stamp}"
    COMMENT "Checking the inputs of ${name}.exe"
    VERBATIM)
  add_custom_command(OUTPUT "${output}"
    ${assemble}
    COMMAND "${ZORVAT_ONEFILE_PACKER}" "${app}" --main "$<TARGET_FILE_NAME:${P_MAIN}>" -o "${output}" ${options}
    DEPENDS "$<TARGET_FILE:${P_MAIN}>" "${stamp}" "${ZORVAT_ONEFILE_PACKER}"
    COMMENT "Packing ${name}.exe"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${output}")
  add_dependencies(${name} ${P_MAIN} ${name}_inputs)
endfunction()
