# The warning set for the project's own code (not for JUCE's sources); a
# warning fails the build. VIREO_WERROR=OFF lets a newer compiler with new
# warnings build the tree while they are looked into.
option(VIREO_WERROR "Treat warnings in the project's own code as errors" ON)
add_library(vireo_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(vireo_warnings INTERFACE -Wall -Wextra -Wshadow -Wno-missing-field-initializers
    $<$<BOOL:${VIREO_WERROR}>:-Werror>)
endif()
