# The packer's sources but its main file, for the Linux build's library and the Windows
# build's executable alike. Each folder uses only those below it: the top (the
# application tree, the attached data, signing) uses executable/, which writes the
# Windows executable; both use host/, the system the packer runs on; text/ is the bottom.
set(PACKER_SOURCES
  packer/app_staging.cpp
  packer/app_tree.cpp
  packer/attached_reader.cpp
  packer/attached_writer.cpp
  packer/dependency_check.cpp
  packer/frame_cuts.cpp
  packer/input_checks.cpp
  packer/input_stamp.cpp
  packer/inspection.cpp
  packer/options.cpp
  packer/signing.cpp
  packer/stream_order.cpp
  packer/target_spec.cpp
  packer/usage.cpp
  base/frame_table.cpp
  packer/executable/icon_set.cpp
  packer/executable/launcher_build.cpp
  packer/executable/pe_file.cpp
  packer/executable/png_image.cpp
  packer/executable/resource_section.cpp
  packer/executable/version_block.cpp
  packer/host/host_system.cpp
  packer/text/unicode_text.cpp)
if(WIN32)
  list(APPEND PACKER_SOURCES packer/host/host_windows.cpp)
else()
  list(APPEND PACKER_SOURCES packer/host/host_linux.cpp)
endif()
