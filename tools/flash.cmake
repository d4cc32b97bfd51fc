# vireo-flash: the update without the window, on the program's update engine
# and the platform's backend (libusb on Linux, WinUSB on Windows, IOKit on
# macOS). What differs between the platforms besides the backend lives in
# flash/FlashPlatform_*.cpp.

# What of the tool does not reach the backend, compiled once for every program
# that takes it: vireo-flash, its copy that carries an archive, its macOS build
# for the tests, and the tests of the station's own rules.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(flash_platform ${CMAKE_CURRENT_LIST_DIR}/flash/FlashPlatform_Win.cpp)
else()
  set(flash_platform ${CMAKE_CURRENT_LIST_DIR}/flash/FlashPlatform_Posix.cpp)
endif()
add_library(vireo_flash_parts STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashExit.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashOptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashOptions.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashPlatform.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashPlatform.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashReport.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashStation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashStation.h
  ${flash_platform})
target_include_directories(vireo_flash_parts PUBLIC ${CMAKE_CURRENT_LIST_DIR}/flash)
target_link_libraries(vireo_flash_parts PUBLIC vireo_engine vireo_tool_text PRIVATE vireo_warnings)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_link_libraries(vireo_flash_parts PUBLIC shell32)   # CommandLineToArgvW
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_link_libraries(vireo_flash_parts PRIVATE vireo_elf) # FlashPlatform_Posix.cpp
endif()

# CLI11 reads the command line (FlashOptions.cpp alone includes it): Debian's
# libcli11-dev, header-only. The MinGW build takes the same headers from a copy
# of their folder in the build tree, so that its compiler sees them and none of
# the Linux system's other headers in /usr/include.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  find_path(VIREO_CLI11_INCLUDE_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(COPY ${VIREO_CLI11_INCLUDE_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
  target_include_directories(vireo_flash_parts SYSTEM PRIVATE ${CMAKE_BINARY_DIR}/cli11)
else()
  find_package(CLI11 2.1 CONFIG REQUIRED)
  target_link_libraries(vireo_flash_parts PRIVATE CLI11::CLI11)
endif()

# Its main() and the commands, compiled once too: they reach the backend only
# through VireoRpcPlatform.h, which every backend implements.
add_library(vireo_flash_main OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashArchive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashArchive.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashCommands.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashDevices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashDevices.h
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashUpdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flash/FlashUpdate.h)
target_compile_definitions(vireo_flash_main PRIVATE VIREO_FLASH_VERSION="${PROJECT_VERSION}")
target_link_libraries(vireo_flash_main PRIVATE vireo_flash_parts vireo_engine vireo_archive_location vireo_warnings)

# vireo_add_flash(<target> <backend> [sources...]): vireo-flash on that backend.
function(vireo_add_flash target backend)
  add_executable(${target} $<TARGET_OBJECTS:vireo_flash_main> ${ARGN})
  target_link_libraries(${target} PRIVATE vireo_flash_parts vireo_engine vireo_archive_location ${backend} vireo_warnings)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    target_link_libraries(${target} PRIVATE vireo_elf)
  endif()
endfunction()

if(TARGET vireo_rpc_linux)
  vireo_add_flash(vireo-flash vireo_rpc_linux)
elseif(TARGET vireo_rpc_win)
  # A console program (the default subsystem), beside VIREO-Updater.exe in the
  # build's src/ folder and in the release folder (scripts/release-windows),
  # where it reads the archive inside the program.
  vireo_add_flash(vireo-flash vireo_rpc_win)
  set_target_properties(vireo-flash PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src)
  # A copy that carries the archive as its own RCDATA resource "Archive", as
  # the program's release copy does (VIREO_RELEASE_ARCHIVE, src/app/CMakeLists.txt):
  # src/release/vireo-flash.exe.
  if(VIREO_RELEASE_ARCHIVE)
    get_filename_component(archive "${VIREO_RELEASE_ARCHIVE}" ABSOLUTE)
    set(flash_rc ${CMAKE_BINARY_DIR}/src/release/vireo-flash-release.rc)
    file(GENERATE OUTPUT ${flash_rc} CONTENT "LANGUAGE 0, 0\nArchive RCDATA \"${archive}\"\n")
    set_source_files_properties(${flash_rc} PROPERTIES OBJECT_DEPENDS ${archive})
    vireo_add_flash(vireo-flash-release vireo_rpc_win ${flash_rc})
    set_target_properties(vireo-flash-release PROPERTIES
      OUTPUT_NAME vireo-flash RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/src/release)
  endif()
elseif(TARGET vireo_rpc_mac)
  vireo_add_flash(vireo-flash vireo_rpc_mac)
endif()

# For the tests on Linux: vireo-flash built with the macOS backend over the
# emulated IOKit (emu/mac), whose devices are plugged from a folder given in
# its environment (emu/mac/MacFolderBus.cpp). Never shipped.
if(TARGET vireo_rpc_mac_emulated AND VIREO_BUILD_TESTS)
  vireo_add_flash(vireo-flash-mac-standin vireo_rpc_mac_emulated $<TARGET_OBJECTS:vireo_emu_mac_folder>)
  target_link_libraries(vireo-flash-mac-standin PRIVATE vireo_emu_mac)
endif()
