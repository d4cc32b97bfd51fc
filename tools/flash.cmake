# vireo-flash: the update without the window, on the program's update engine
# and the Linux backend.
if(TARGET vireo_rpc_linux)
  add_executable(vireo-flash
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashJson.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashJson.h
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashMain.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashReport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashReport.h
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashStation.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flash/FlashStation.h)
  target_include_directories(vireo-flash PRIVATE ${CMAKE_CURRENT_LIST_DIR}/flash)
  target_compile_definitions(vireo-flash PRIVATE VIREO_FLASH_VERSION="${PROJECT_VERSION}")
  target_link_libraries(vireo-flash PRIVATE vireo_engine vireo_archive_location vireo_elf vireo_rpc_linux vireo_warnings)
endif()
