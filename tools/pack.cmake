# vireo-pack: writes, lists and unpacks update archives with the program's own reader and decoder.
find_package(ZLIB REQUIRED)
file(GLOB VIREO_PACK_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/pack/*.cpp)
add_executable(vireo-pack ${VIREO_PACK_SOURCES})
target_include_directories(vireo-pack PRIVATE ${CMAKE_CURRENT_LIST_DIR}/pack)
target_link_libraries(vireo-pack PRIVATE vireo_core vireo_elf ZLIB::ZLIB vireo_warnings)
