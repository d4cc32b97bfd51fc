# Archive content that vireo-pack's sample release and the tests, benchmarks and
# fuzzers share: compressible bytes, the image headers, and "zFED" blocks made by
# zlib and by the project's own dynamic-only DEFLATE encoder (vireo-pack's).
add_library(vireo_archive_content STATIC
  ${CMAKE_CURRENT_LIST_DIR}/content/ArchiveContent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content/ArchiveContent.h
  ${CMAKE_CURRENT_LIST_DIR}/content/DynamicDeflate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/content/DynamicDeflate.h)
target_include_directories(vireo_archive_content PUBLIC ${CMAKE_CURRENT_LIST_DIR}/content)
target_link_libraries(vireo_archive_content PUBLIC vireo_archive ZLIB::ZLIB PRIVATE vireo_juce vireo_warnings)
