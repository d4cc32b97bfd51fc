# JUCE for the Windows cross-build: Debian's JUCE modules, copied into the build
# folder with two mends, and the MinGW builds of the image libraries that
# Debian's modules take from the system (scripts/windows-deps).

file(GLOB VIREO_JUCE_CMAKE_DIRS /usr/lib/*/cmake/JUCE-7.* /usr/lib/cmake/JUCE-7.*)
list(GET VIREO_JUCE_CMAKE_DIRS 0 VIREO_JUCE_CMAKE_DIR)
set(VIREO_JUCE_MODULES_SOURCE /usr/share/juce/modules CACHE PATH "Debian's JUCE modules")
set(VIREO_WINDOWS_DEPS "" CACHE PATH "Prefix holding the MinGW builds of libpng and libjpeg")
if(NOT EXISTS "${VIREO_WINDOWS_DEPS}/lib/libpng.a" OR NOT EXISTS "${VIREO_WINDOWS_DEPS}/lib/libjpeg.a")
  message(FATAL_ERROR "VIREO_WINDOWS_DEPS must name the prefix scripts/windows-deps built (got '${VIREO_WINDOWS_DEPS}')")
endif()

set(VIREO_JUCE_MODULES juce_core juce_events juce_data_structures juce_graphics juce_gui_basics)
set(VIREO_JUCE_COPY ${CMAKE_BINARY_DIR}/juce-modules)

# Replaces one exact text in a copied module file; fails loudly when the text is
# not there, so that a new JUCE cannot silently lose a mend.
function(vireo_juce_mend file from to)
  file(READ "${VIREO_JUCE_COPY}/${file}" text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "JUCE mend does not apply to ${file}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE "${VIREO_JUCE_COPY}/${file}" "${text}")
endfunction()

# The copy is made again whenever the mends below change.
file(SHA256 ${CMAKE_CURRENT_LIST_FILE} VIREO_JUCE_MENDS)
set(VIREO_JUCE_MENDED "")
if(EXISTS ${VIREO_JUCE_COPY}/.mended)
  file(READ ${VIREO_JUCE_COPY}/.mended VIREO_JUCE_MENDED)
endif()
if(NOT VIREO_JUCE_MENDED STREQUAL VIREO_JUCE_MENDS)
  file(REMOVE_RECURSE ${VIREO_JUCE_COPY})
  foreach(module ${VIREO_JUCE_MODULES})
    file(COPY ${VIREO_JUCE_MODULES_SOURCE}/${module} DESTINATION ${VIREO_JUCE_COPY})
  endforeach()
  # MinGW-w64 has its own __uuidof; JUCE's replacement for 32-bit MinGW breaks
  # the build and gives zero interface IDs at run time.
  vireo_juce_mend(juce_core/native/juce_win32_ComSmartPtr.h
    "#if (JUCE_MINGW && JUCE_32BIT) || (! defined (_MSC_VER) && ! defined (__uuidof))"
    "#if ! defined (_MSC_VER) && ! defined (__uuidof)")
  # Windows are repainted on vertical blank: a window's repaints wait until a
  # thread that waits for its monitor's vertical blank dispatches them. Where
  # there is no such thread (no adapter or output the system can drive) or the
  # wait fails (some remote sessions, some drivers, Wine), nothing would be
  # repainted after the first paint. With VIREO_VBLANK_FALLBACK (a test build
  # setting; the program handed out is built without it) each window dispatches
  # its waiting repaints on a frame timer of its own as well.
  vireo_juce_mend(juce_gui_basics/native/juce_win32_Windowing.cpp
    "        updateCurrentMonitorAndRefreshVBlankDispatcher();

        if (parentToAddTo != nullptr)"
    "        updateCurrentMonitorAndRefreshVBlankDispatcher();

       #if VIREO_VBLANK_FALLBACK
        frameTimer.emplace (16, [this] { dispatchDeferredRepaints(); });
       #endif

        if (parentToAddTo != nullptr)")
  vireo_juce_mend(juce_gui_basics/native/juce_win32_Windowing.cpp
    "    ~HWNDComponentPeer() override
    {
        suspendResumeRegistration = {};"
    "    ~HWNDComponentPeer() override
    {
       #if VIREO_VBLANK_FALLBACK
        frameTimer.reset();
       #endif
        suspendResumeRegistration = {};")
  vireo_juce_mend(juce_gui_basics/native/juce_win32_Windowing.cpp
    "    std::optional<SimpleTimer> monitorUpdateTimer;"
    "    std::optional<SimpleTimer> monitorUpdateTimer;
   #if VIREO_VBLANK_FALLBACK
    std::optional<SimpleTimer> frameTimer;
   #endif")
  # Without a DXGI factory (no adapter the system can drive, as under some
  # remote sessions or Wine without a GPU), the display list was read through a
  # null pointer; now there are simply no adapters, and no vertical blank.
  vireo_juce_mend(juce_gui_basics/native/juce_win32_Windowing.cpp
    "        while (factory->EnumAdapters (i, adapter.resetAndGetPointerAddress()) != DXGI_ERROR_NOT_FOUND)"
    "        while (factory != nullptr && SUCCEEDED (factory->EnumAdapters (i, adapter.resetAndGetPointerAddress())))")
  file(WRITE ${VIREO_JUCE_COPY}/.mended "${VIREO_JUCE_MENDS}")
endif()

include(${VIREO_JUCE_CMAKE_DIR}/JUCEModuleSupport.cmake)
foreach(module ${VIREO_JUCE_MODULES})
  juce_add_module(${VIREO_JUCE_COPY}/${module} ALIAS_NAMESPACE juce)
endforeach()

add_library(vireo_windows_image_libs INTERFACE)
target_include_directories(vireo_windows_image_libs INTERFACE ${VIREO_WINDOWS_DEPS}/include)
target_link_libraries(vireo_windows_image_libs INTERFACE
  ${VIREO_WINDOWS_DEPS}/lib/libpng.a ${VIREO_WINDOWS_DEPS}/lib/libjpeg.a z)
