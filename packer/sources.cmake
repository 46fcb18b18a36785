# The packer's sources but its main file, for the Linux build's library and the Windows
# build's executable alike.
set(PACKER_SOURCES
  packer/app_tree.cpp
  packer/attached_reader.cpp
  packer/attached_writer.cpp
  packer/host_system.cpp
  packer/icon_set.cpp
  packer/launcher_build.cpp
  packer/pe_file.cpp
  packer/png_image.cpp
  packer/resource_section.cpp
  packer/signing.cpp
  packer/target_spec.cpp
  packer/version_block.cpp)
