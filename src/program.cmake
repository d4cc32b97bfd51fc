# The program: the ELF section reader shared with the packaging tool, the dialog,
# the JUCE alert windows and the executable.

add_library(vireo_elf STATIC ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ElfSections.h)
target_include_directories(vireo_elf PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(vireo_elf PUBLIC vireo_juce PRIVATE vireo_warnings)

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
target_link_libraries(vireo_dialog PUBLIC vireo_core vireo_juce PRIVATE vireo_elf vireo_warnings)

add_library(vireo_alerts STATIC ${CMAKE_CURRENT_SOURCE_DIR}/Alerts.cpp)
target_link_libraries(vireo_alerts PUBLIC vireo_juce PRIVATE vireo_warnings)

if(TARGET vireo_rpc_linux)
  add_executable(VIREO-Updater ${CMAKE_CURRENT_SOURCE_DIR}/Main.cpp)
  target_compile_definitions(VIREO-Updater PRIVATE
    VIREO_APPLICATION_NAME="VIREO-Updater"
    VIREO_APPLICATION_VERSION="${PROJECT_VERSION}")
  target_link_libraries(VIREO-Updater PRIVATE vireo_dialog vireo_alerts vireo_elf vireo_rpc_linux vireo_warnings)
endif()
