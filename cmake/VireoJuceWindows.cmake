# JUCE for the Windows cross-build: Debian's JUCE modules, copied into the build
# folder with the mends of cmake/juce-patches, and the MinGW builds of the image libraries that
# Debian's modules take from the system (scripts/windows-deps).

file(GLOB VIREO_JUCE_CMAKE_DIRS /usr/lib/*/cmake/JUCE-7.* /usr/lib/cmake/JUCE-7.*)
if(NOT VIREO_JUCE_CMAKE_DIRS)
  message(FATAL_ERROR "JUCE 7 is missing: the Windows build needs Debian's JUCE 7 (packages juce-modules-source "
                      "and libjuce-dev; scripts/build-windows installs them)")
endif()
list(GET VIREO_JUCE_CMAKE_DIRS 0 VIREO_JUCE_CMAKE_DIR)
get_filename_component(VIREO_JUCE_VERSION ${VIREO_JUCE_CMAKE_DIR} NAME)   # JUCE-7.x.y
set(VIREO_JUCE_MODULES_SOURCE /usr/share/juce/modules CACHE PATH "Debian's JUCE modules")
set(VIREO_WINDOWS_DEPS "" CACHE PATH "Prefix holding the MinGW builds of libpng and libjpeg")
if(NOT EXISTS "${VIREO_WINDOWS_DEPS}/lib/libpng.a" OR NOT EXISTS "${VIREO_WINDOWS_DEPS}/lib/libjpeg.a")
  message(FATAL_ERROR "VIREO_WINDOWS_DEPS must name the prefix scripts/windows-deps built (got '${VIREO_WINDOWS_DEPS}')")
endif()

set(VIREO_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
set(VIREO_JUCE_COPY ${CMAKE_BINARY_DIR}/juce-modules)

# The mends, each a patch with the reason at its head, applied in name order.
file(GLOB VIREO_JUCE_PATCHES ${CMAKE_CURRENT_LIST_DIR}/juce-patches/*.patch)
list(SORT VIREO_JUCE_PATCHES)
find_program(VIREO_PATCH patch)
if(NOT VIREO_PATCH)
  message(FATAL_ERROR "The program patch is missing: it applies the mends of cmake/juce-patches to JUCE")
endif()

# The copy is stamped with JUCE's version and the patches' hash, and made anew
# when either changes (an upgraded JUCE package, a mend added or changed).
set(VIREO_JUCE_STAMP "${VIREO_JUCE_VERSION}")
foreach(patch ${VIREO_JUCE_PATCHES})
  file(SHA256 ${patch} hash)
  get_filename_component(name ${patch} NAME)
  string(APPEND VIREO_JUCE_STAMP "\n${name} ${hash}")
endforeach()
set(VIREO_JUCE_STAMPED "")
if(EXISTS ${VIREO_JUCE_COPY}/.stamp)
  file(READ ${VIREO_JUCE_COPY}/.stamp VIREO_JUCE_STAMPED)
endif()
if(NOT VIREO_JUCE_STAMPED STREQUAL VIREO_JUCE_STAMP)
  file(REMOVE_RECURSE ${VIREO_JUCE_COPY})
  foreach(module ${VIREO_JUCE_MODULES})
    file(COPY ${VIREO_JUCE_MODULES_SOURCE}/${module} DESTINATION ${VIREO_JUCE_COPY})
  endforeach()
  foreach(patch ${VIREO_JUCE_PATCHES})
    execute_process(COMMAND ${VIREO_PATCH} -p1 --forward --batch --silent -d ${VIREO_JUCE_COPY} -i ${patch}
                    RESULT_VARIABLE failed OUTPUT_VARIABLE said ERROR_VARIABLE said)
    if(failed)
      file(REMOVE_RECURSE ${VIREO_JUCE_COPY})
      message(FATAL_ERROR "The JUCE mend ${patch} does not apply to ${VIREO_JUCE_VERSION} "
                          "(${VIREO_JUCE_MODULES_SOURCE}):\n${said}")
    endif()
  endforeach()
  file(WRITE ${VIREO_JUCE_COPY}/.stamp "${VIREO_JUCE_STAMP}")
endif()

include(${VIREO_JUCE_CMAKE_DIR}/JUCEModuleSupport.cmake)
foreach(module ${VIREO_JUCE_MODULES})
  juce_add_module(${VIREO_JUCE_COPY}/${module} ALIAS_NAMESPACE juce)
endforeach()

add_library(vireo_windows_image_libs INTERFACE)
target_include_directories(vireo_windows_image_libs INTERFACE ${VIREO_WINDOWS_DEPS}/include)
target_link_libraries(vireo_windows_image_libs INTERFACE
  ${VIREO_WINDOWS_DEPS}/lib/libpng.a ${VIREO_WINDOWS_DEPS}/lib/libjpeg.a z)
