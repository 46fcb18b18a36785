# Host tools: the packer and the helpers that tests use to make crafted data.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)

# The packer's parts, shared with the host test tools.
include(packer/sources.cmake)
add_library(onefile_pack_core STATIC ${PACKER_SOURCES})
target_include_directories(onefile_pack_core PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_options(onefile_pack_core PRIVATE -O2 -Wall -Wextra)
target_link_libraries(onefile_pack_core PUBLIC PkgConfig::ZSTD PkgConfig::PNG)

add_executable(onefile-pack packer/onefile_pack.cpp)
target_compile_options(onefile-pack PRIVATE -O2 -Wall -Wextra)
target_compile_definitions(onefile-pack PRIVATE ONEFILE_VERSION="${PROJECT_VERSION}")
target_link_libraries(onefile-pack PRIVATE onefile_pack_core)
set_target_properties(onefile-pack PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_STAGE}/bin")

# The packer needs nothing but the launcher image and the default resources beside it;
# the Windows packer (from the Windows build) goes beside the Linux one, and the CMake
# package with both.
install(TARGETS onefile-pack RUNTIME DESTINATION bin)
install(PROGRAMS "${ONEFILE_STAGE}/bin/onefile-pack.exe" DESTINATION bin OPTIONAL)
install(DIRECTORY "${ONEFILE_STAGE}/share/onefile" DESTINATION share)
include(CMakePackageConfigHelpers)
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/ZorvatOnefileConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
install(FILES cmake/package/ZorvatOnefileConfig.cmake "${CMAKE_CURRENT_BINARY_DIR}/ZorvatOnefileConfigVersion.cmake"
  cmake/mingw-w64-x86_64.cmake DESTINATION lib/cmake/ZorvatOnefile)

# Test tools, staged beside the packer for the Windows build's fixtures.
add_executable(craft-attached tests/tools/craft_attached.cpp)
target_link_libraries(craft-attached PRIVATE onefile_pack_core)
set_target_properties(craft-attached PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ONEFILE_STAGE}/bin")

add_subdirectory(tests/host)
