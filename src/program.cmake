# The program: the ELF section reader shared with the packaging tool, the dialog,
# the JUCE alert windows and the executable.

add_library(vireo_elf STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.h)
target_include_directories(vireo_elf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_elf PUBLIC vireo_juce PRIVATE vireo_warnings)

# Where the macOS program finds its archive and branding zip in and beside its
# bundle: plain path rules, built everywhere so that they are tested everywhere.
add_library(vireo_mac_bundle STATIC ${CMAKE_CURRENT_SOURCE_DIR}/MacBundle.cpp ${CMAKE_CURRENT_SOURCE_DIR}/MacBundle.h)
target_include_directories(vireo_mac_bundle PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_mac_bundle PUBLIC vireo_juce PRIVATE vireo_warnings)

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
target_link_libraries(vireo_dialog PUBLIC vireo_core vireo_juce PRIVATE vireo_elf vireo_mac_bundle vireo_warnings)

add_library(vireo_alerts STATIC ${CMAKE_CURRENT_SOURCE_DIR}/Alerts.cpp)
target_link_libraries(vireo_alerts PUBLIC vireo_juce PRIVATE vireo_warnings)

if(TARGET vireo_rpc_linux)
  add_executable(VIREO-Updater ${CMAKE_CURRENT_SOURCE_DIR}/Main.cpp)
  target_compile_definitions(VIREO-Updater PRIVATE
    VIREO_APPLICATION_NAME="VIREO-Updater"
    VIREO_APPLICATION_VERSION="${PROJECT_VERSION}")
  target_link_libraries(VIREO-Updater PRIVATE vireo_dialog vireo_alerts vireo_elf vireo_rpc_linux vireo_warnings)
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
  target_link_libraries(VIREO-Updater PRIVATE vireo_dialog vireo_alerts vireo_mac_bundle vireo_rpc_mac vireo_warnings)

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
