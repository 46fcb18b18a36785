# The launcher library, the example application and the Windows tests (run under Wine).

# Every Windows program the build or CTest runs goes through the project's Wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh")

set(ZSTD_MINGW_DIR "${ONEFILE_STAGE}/deps/zstd-mingw" CACHE PATH "Static mingw libzstd (scripts/build-zstd-mingw.sh)")
set(ONEFILE_PACK "${ONEFILE_STAGE}/bin/onefile-pack" CACHE FILEPATH "The host packer")
set(ONEFILE_LIB_DIR "${ONEFILE_STAGE}/lib/onefile")
set(ONEFILE_SHARE_DIR "${ONEFILE_STAGE}/share/onefile")

add_library(zstd_mingw STATIC IMPORTED)
set_target_properties(zstd_mingw PROPERTIES
  IMPORTED_LOCATION "${ZSTD_MINGW_DIR}/lib/libzstd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZSTD_MINGW_DIR}/include")

set(LAUNCHER_COMPILE_OPTIONS -O2 -Wall -Wextra -fno-exceptions -fno-rtti
    -ffunction-sections)

# Everything of the launcher but the build-time texts: the launcher image has slots for
# them (launcher/build_text_slots.cpp), test fixtures texts of their own.
add_library(onefile_launcher STATIC
  launcher/entry.cpp
  launcher/launcher_main.cpp
  launcher/child_launch.cpp
  launcher/clean_up.cpp
  static_src/OnefileSplashScreen.cpp
  attached/attached_data.cpp
  attached/directory_cache.cpp
  attached/extraction.cpp
  attached/file_writer.cpp
  attached/frame_extraction.cpp
  run_directory/run_directory.cpp
  run_directory/run_marker.cpp
  run_directory/tree_marker.cpp
  run_directory/tree_reuse.cpp
  run_directory/tree_removal.cpp
  run_directory/leftover_sweep.cpp
  paths/expand_spec.cpp
  paths/role_detection.cpp
  paths/run_directory_names.cpp
  state/launcher_state.cpp
  base/fatal_error.cpp
  base/wide_text.cpp
  base/frame_table.cpp
  base/environment.cpp
  base/own_executable.cpp
  base/command_line.cpp
  base/process_creation.cpp
  base/program_start.cpp
  run_directory/private_access.cpp
  base/long_path.cpp
  base/relative_open.cpp)
target_include_directories(onefile_launcher PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(onefile_launcher PUBLIC __USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN)
target_compile_options(onefile_launcher PRIVATE ${LAUNCHER_COMPILE_OPTIONS})
# ntdll, loaded in every process anyway, for the removal walk's handle-relative calls.
target_link_libraries(onefile_launcher PUBLIC zstd_mingw ntdll)
set_target_properties(onefile_launcher PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${ONEFILE_LIB_DIR}")

# The system libraries that only the splash screen, the parent's child launch and the
# clean-up use are delay-loaded: loading them (Wine's COM and imaging components above
# all) costs tens of milliseconds per process, which the child, which uses none of them,
# and a parent without a splash need not pay. The import libraries name only the
# functions the launcher calls (resources/delay/*.def).
set(DELAY_LIBRARIES)
foreach(dll user32 gdi32 ole32 windowscodecs shell32 shlwapi)
  set(def "${CMAKE_SOURCE_DIR}/resources/delay/${dll}.def")
  set(lib "${ONEFILE_LIB_DIR}/libonefile_delay_${dll}.a")
  add_custom_command(OUTPUT "${lib}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${ONEFILE_LIB_DIR}"
    COMMAND x86_64-w64-mingw32-dlltool -m i386:x86-64 -d "${def}" -y "${lib}"
    DEPENDS "${def}" VERBATIM)
  list(APPEND DELAY_LIBRARIES "${lib}")
endforeach()
add_custom_target(onefile_delay_libraries DEPENDS ${DELAY_LIBRARIES})
# Whatever links the launcher library links the delay libraries too: build them first.
add_dependencies(onefile_launcher onefile_delay_libraries)
link_directories("${ONEFILE_LIB_DIR}")

# The link line of every launcher executable.
file(STRINGS "${CMAKE_SOURCE_DIR}/resources/launcher-link.txt" LAUNCHER_LINK_LINE)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/launcher-link.txt")

# A launcher executable linked straight from CMake: the launcher image, and fixtures the
# packer would refuse to make, for which the caller supplies the build-time texts and the
# resource script.
function(add_launcher_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE onefile_launcher ${LAUNCHER_LINK_LINE})
endfunction()

# The launcher image that the packer carries: linked once here, with empty text slots;
# packing fills the slots and adds the resources. Beside it, the packer's default
# resources.
add_launcher_executable(onefile_launcher_image launcher/build_text_slots.cpp)
set_target_properties(onefile_launcher_image PROPERTIES OUTPUT_NAME launcher
                      RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_SHARE_DIR}")
# The ready runner, the main module of a packed program (--main NAME.exe): linked once
# beside the launcher image, with an empty slot for the program's name. Like the
# launcher, it needs nothing but Windows' own libraries.
add_library(onefile_runner SHARED runner/run_code.cpp runner/program_slot.cpp base/command_line.cpp
  base/program_start.cpp
  base/process_creation.cpp base/fatal_error.cpp base/wide_text.cpp)
target_include_directories(onefile_runner PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(onefile_runner PRIVATE __USE_MINGW_ANSI_STDIO=0 WIN32_LEAN_AND_MEAN)
target_compile_options(onefile_runner PRIVATE ${LAUNCHER_COMPILE_OPTIONS})
target_link_options(onefile_runner PRIVATE -static -s -Wl,--no-insert-timestamp -Wl,--gc-sections)
set_target_properties(onefile_runner PROPERTIES PREFIX "" OUTPUT_NAME runner
                      RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_SHARE_DIR}")
set(STAGED_FILES "$<TARGET_FILE:onefile_launcher_image>" "$<TARGET_FILE:onefile_runner>")
foreach(name manifest.xml default-icon.png)
  set(source "${CMAKE_SOURCE_DIR}/resources/${name}")
  add_custom_command(OUTPUT "${ONEFILE_SHARE_DIR}/${name}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${ONEFILE_SHARE_DIR}/${name}" DEPENDS "${source}")
  list(APPEND STAGED_FILES "${ONEFILE_SHARE_DIR}/${name}")
endforeach()
add_custom_target(onefile_stage ALL DEPENDS ${STAGED_FILES})
add_dependencies(onefile_stage onefile_launcher_image onefile_runner)

# The packer for Windows hosts: the same sources as the Linux one, static, with the
# whole of libzstd (multi-threaded compression) and libpng built from Debian's sources.
set(PNG_MINGW_DIR "${ONEFILE_STAGE}/deps/png-mingw" CACHE PATH "Static mingw libpng (scripts/build-png-mingw.sh)")
add_library(zstd_mt_mingw STATIC IMPORTED)
set_target_properties(zstd_mt_mingw PROPERTIES
  IMPORTED_LOCATION "${ZSTD_MINGW_DIR}/lib/libzstd-mt.a"
  INTERFACE_INCLUDE_DIRECTORIES "${ZSTD_MINGW_DIR}/include")
add_library(png_mingw STATIC IMPORTED)
set_target_properties(png_mingw PROPERTIES
  IMPORTED_LOCATION "${PNG_MINGW_DIR}/lib/libpng.a"
  INTERFACE_INCLUDE_DIRECTORIES "${PNG_MINGW_DIR}/include"
  INTERFACE_LINK_LIBRARIES z)
include(packer/sources.cmake)
add_executable(onefile_pack_windows packer/onefile_pack.cpp ${PACKER_SOURCES})
target_include_directories(onefile_pack_windows PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(onefile_pack_windows PRIVATE -O2 -Wall -Wextra)
target_compile_definitions(onefile_pack_windows PRIVATE ONEFILE_VERSION="${PROJECT_VERSION}" UNICODE _UNICODE)
target_link_libraries(onefile_pack_windows PRIVATE zstd_mt_mingw png_mingw shell32 user32)
target_link_options(onefile_pack_windows PRIVATE -static -s)
set_target_properties(onefile_pack_windows PROPERTIES OUTPUT_NAME onefile-pack
                      RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_STAGE}/bin")

# Packs APP_DIR with the host packer into OUTPUT; extra packer arguments follow ARGS.
function(onefile_pack target)
  cmake_parse_arguments(P "" "APP_DIR;MAIN;OUTPUT" "ARGS;DEPENDS" ${ARGN})
  add_custom_command(OUTPUT "${P_OUTPUT}"
    COMMAND "${ONEFILE_PACK}" "${P_APP_DIR}" --main "${P_MAIN}" -o "${P_OUTPUT}" --quiet ${P_ARGS}
    DEPENDS onefile_stage "${ONEFILE_PACK}" ${STAGED_FILES} ${P_DEPENDS}
    COMMENT "Packing ${P_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${P_OUTPUT}")
endfunction()

add_subdirectory(examples)
add_subdirectory(tests)
add_subdirectory(bench)
