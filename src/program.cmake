# The program: the ELF section reader shared with the packaging tool, the dialog,
# the JUCE alert windows and the executable.

add_library(vireo_elf STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.h)
target_include_directories(vireo_elf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_elf PUBLIC vireo_juce PRIVATE vireo_warnings)

# The branding zip's reader: the three texts a program carries, read within a bound.
add_library(vireo_branding STATIC ${CMAKE_CURRENT_SOURCE_DIR}/BrandingZip.cpp ${CMAKE_CURRENT_SOURCE_DIR}/BrandingZip.h)
target_include_directories(vireo_branding PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_branding PUBLIC vireo_juce PRIVATE vireo_warnings)

# Where the macOS program finds its archive and branding zip in and beside its
# bundle: plain path rules, built everywhere so that they are tested everywhere.
add_library(vireo_mac_bundle STATIC ${CMAKE_CURRENT_SOURCE_DIR}/MacBundle.cpp ${CMAKE_CURRENT_SOURCE_DIR}/MacBundle.h)
target_include_directories(vireo_mac_bundle PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_mac_bundle PUBLIC vireo_juce PRIVATE vireo_warnings)
# The reader of a Windows program file's resources, plain file parsing that the
# tests exercise on Linux too.
add_library(vireo_pe STATIC ${CMAKE_CURRENT_SOURCE_DIR}/PeResources.cpp ${CMAKE_CURRENT_SOURCE_DIR}/PeResources.h)
target_include_directories(vireo_pe PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_pe PUBLIC vireo_juce PRIVATE vireo_bytes vireo_warnings)

# Where a program finds the update archive and the branding zip it carries: the
# program's own lookup, which vireo-flash shares.
add_library(vireo_archive_location STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveLocation.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ArchiveLocation.h)
target_include_directories(vireo_archive_location PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_archive_location PUBLIC vireo_juce PRIVATE vireo_warnings)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_link_libraries(vireo_archive_location PRIVATE vireo_pe)
elseif(APPLE)
  target_link_libraries(vireo_archive_location PRIVATE vireo_mac_bundle)
else()
  target_link_libraries(vireo_archive_location PRIVATE vireo_elf)
endif()

# The device-facing steps of an update, without a window: the dialog's worker
# and vireo-flash both run their updates through it; and the words both tell a
# person its troubles with.
add_library(vireo_engine STATIC ${CMAKE_CURRENT_SOURCE_DIR}/UpdateEngine.cpp ${CMAKE_CURRENT_SOURCE_DIR}/UpdateEngine.h
  ${CMAKE_CURRENT_SOURCE_DIR}/FileContents.cpp ${CMAKE_CURRENT_SOURCE_DIR}/FileContents.h
  ${CMAKE_CURRENT_SOURCE_DIR}/UpdateWords.cpp ${CMAKE_CURRENT_SOURCE_DIR}/UpdateWords.h
  ${CMAKE_CURRENT_SOURCE_DIR}/UpdateSession.cpp ${CMAKE_CURRENT_SOURCE_DIR}/UpdateSession.h)
target_include_directories(vireo_engine PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_engine PUBLIC vireo_core vireo_juce PRIVATE vireo_warnings)

# The dialog calls the platform functions of VireoRpcPlatform.h and the alert
# functions of Alerts.h; whoever links it supplies both (the program: the
# platform backend and vireo_alerts; the dialog tests: the in-process backend
# and a recorder).
add_library(vireo_dialog STATIC
  ${CMAKE_CURRENT_SOURCE_DIR}/ProgramDialog.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProgramDialog_Functions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProgramDialog.h
  ${CMAKE_CURRENT_SOURCE_DIR}/Alerts.h)
target_include_directories(vireo_dialog PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_dialog PUBLIC vireo_engine vireo_core vireo_juce PRIVATE vireo_archive_location vireo_branding
  vireo_warnings)

add_library(vireo_alerts STATIC ${CMAKE_CURRENT_SOURCE_DIR}/Alerts.cpp)
target_link_libraries(vireo_alerts PUBLIC vireo_juce PRIVATE vireo_warnings)

if(TARGET vireo_rpc_linux)
  add_executable(VIREO-Updater ${CMAKE_CURRENT_SOURCE_DIR}/Main.cpp)
  target_compile_definitions(VIREO-Updater PRIVATE
    VIREO_APPLICATION_NAME="VIREO-Updater"
    VIREO_APPLICATION_VERSION="${PROJECT_VERSION}")
  target_link_libraries(VIREO-Updater PRIVATE vireo_dialog vireo_alerts vireo_archive_location vireo_rpc_linux vireo_warnings)
endif()

# The macOS program: an application bundle (JUCE's bundle support) that carries
# the update archive as Contents/Resources/Archive and the branding zip as
# Contents/Resources/VireoUpdater.rsc when they are given, linked with IOKit and
# CoreFoundation through the backend. Configure on a Mac with
#   -DVIREO_MAC_ARCHIVE=path/to/release.vz -DVIREO_MAC_BRANDING=path/to/branding.zip
if(APPLE AND TARGET vireo_rpc_mac)
  set(VIREO_MAC_ARCHIVE "" CACHE FILEPATH "Update archive the bundle carries as Contents/Resources/Archive")
  set(VIREO_MAC_BRANDING "" CACHE FILEPATH "Branding zip the bundle carries as Contents/Resources/VireoUpdater.rsc")

  juce_add_gui_app(VIREO-Updater
    PRODUCT_NAME "VIREO-Updater"
    VERSION ${PROJECT_VERSION}
    BUNDLE_ID org.vireo.updater)
  target_sources(VIREO-Updater PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/Main.cpp)
  target_compile_definitions(VIREO-Updater PRIVATE
    VIREO_APPLICATION_NAME="VIREO-Updater"
    VIREO_APPLICATION_VERSION="${PROJECT_VERSION}")
  target_link_libraries(VIREO-Updater PRIVATE vireo_dialog vireo_alerts vireo_archive_location vireo_rpc_mac vireo_warnings)

  # A bundle resource keeps its file name: copies under the names the program looks for.
  foreach(resource ARCHIVE BRANDING)
    if(VIREO_MAC_${resource})
      if(resource STREQUAL "ARCHIVE")
        set(bundled ${CMAKE_CURRENT_BINARY_DIR}/bundle/Archive)
      else()
        set(bundled ${CMAKE_CURRENT_BINARY_DIR}/bundle/VireoUpdater.rsc)
      endif()
      configure_file(${VIREO_MAC_${resource}} ${bundled} COPYONLY)
      target_sources(VIREO-Updater PRIVATE ${bundled})
      set_source_files_properties(${bundled} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
    endif()
  endforeach()
endif()

# The Windows program: a GUI program with its version block, manifest and icon
# (resources/windows). A release copy carries the update archive and the
# branding zip as RCDATA resources as well: set VIREO_RELEASE_ARCHIVE and
# VIREO_RELEASE_BRANDING and build VIREO-Updater-release (scripts/release-windows).
if(TARGET vireo_rpc_win)
  set(VIREO_WINDOWS_RESOURCES ${CMAKE_SOURCE_DIR}/resources/windows)
  set(VIREO_RELEASE_ARCHIVE "" CACHE FILEPATH "Update archive a release copy of the Windows program carries")
  set(VIREO_RELEASE_BRANDING "" CACHE FILEPATH "Branding zip a release copy of the Windows program carries")

  configure_file(${VIREO_WINDOWS_RESOURCES}/VIREO-Updater.rc.in ${CMAKE_CURRENT_BINARY_DIR}/VIREO-Updater.rc @ONLY)
  set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/VIREO-Updater.rc PROPERTIES
    OBJECT_DEPENDS "${VIREO_WINDOWS_RESOURCES}/VIREO-Updater.manifest;${VIREO_WINDOWS_RESOURCES}/VIREO-Updater.ico")

  add_library(vireo_main_win OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/Main.cpp)
  target_compile_definitions(vireo_main_win PRIVATE
    VIREO_APPLICATION_NAME="VIREO-Updater"
    VIREO_APPLICATION_VERSION="${PROJECT_VERSION}")
  target_link_libraries(vireo_main_win PUBLIC vireo_dialog vireo_alerts vireo_archive_location vireo_rpc_win PRIVATE vireo_warnings)

  add_executable(VIREO-Updater WIN32 ${CMAKE_CURRENT_BINARY_DIR}/VIREO-Updater.rc)
  target_link_libraries(VIREO-Updater PRIVATE vireo_main_win)

  if(VIREO_RELEASE_ARCHIVE OR VIREO_RELEASE_BRANDING)
    set(release_rc ${CMAKE_CURRENT_BINARY_DIR}/release/VIREO-Updater-release.rc)
    set(release_resources "#include \"${CMAKE_CURRENT_BINARY_DIR}/VIREO-Updater.rc\"\nLANGUAGE 0, 0\n")
    set(release_depends)
    foreach(resource Archive VireoUpdater)
      set(path ${VIREO_RELEASE_ARCHIVE})
      if(resource STREQUAL "VireoUpdater")
        set(path ${VIREO_RELEASE_BRANDING})
      endif()
      if(path)
        get_filename_component(path "${path}" ABSOLUTE)
        string(APPEND release_resources "${resource} RCDATA \"${path}\"\n")
        list(APPEND release_depends ${path})
      endif()
    endforeach()
    file(GENERATE OUTPUT ${release_rc} CONTENT "${release_resources}")
    set_source_files_properties(${release_rc} PROPERTIES OBJECT_DEPENDS "${release_depends}")
    add_executable(VIREO-Updater-release WIN32 ${release_rc})
    target_link_libraries(VIREO-Updater-release PRIVATE vireo_main_win)
    set_target_properties(VIREO-Updater-release PROPERTIES
      OUTPUT_NAME VIREO-Updater RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/release)
  endif()
endif()
