# The warning set for the project's own code (not for JUCE's sources).
add_library(vireo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vireo_warnings INTERFACE -Wall -Wextra -Wshadow -Wno-missing-field-initializers)
endif()
