# The strict JSON writer of vireo-flash and vireo-pack, and the SHA-256 of
# the archive that vireo-flash's log records. (The one-line form a
# terminal shows as it is, which the window shows too, is UpdateWords::oneLine.)
add_library(vireo_tool_text STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolJson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolJson.h
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolSha256.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolSha256.h)
target_include_directories(vireo_tool_text PUBLIC ${CMAKE_CURRENT_LIST_DIR}/text)
target_link_libraries(vireo_tool_text PRIVATE vireo_juce vireo_warnings)
