# What vireo-flash and vireo-pack print of a device's or an archive's texts: the
# strict JSON writer and the one-line form a terminal shows as it is.
add_library(vireo_tool_text STATIC
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolJson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolJson.h
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text/ToolText.h)
target_include_directories(vireo_tool_text PUBLIC ${CMAKE_CURRENT_LIST_DIR}/text)
target_link_libraries(vireo_tool_text PRIVATE vireo_juce vireo_warnings)
