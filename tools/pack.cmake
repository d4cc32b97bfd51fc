# vireo-pack: writes, lists and unpacks update archives with the program's own reader and decoder.
add_executable(vireo-pack
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackArchiveWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackBranding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackCreate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackEmbed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackExtract.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackMain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackSample.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pack/PackTest.cpp)
target_include_directories(vireo-pack PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pack)
target_compile_definitions(vireo-pack PRIVATE VIREO_PACK_VERSION="${PROJECT_VERSION}")
# Where a program file carries its archive, vireo-pack reads it as the program
# finds its own (ArchiveLocation), for either system's program files.
target_link_libraries(vireo-pack PRIVATE vireo_core vireo_archive_location vireo_elf vireo_branding vireo_archive_content
  vireo_engine vireo_tool_text vireo_warnings)
