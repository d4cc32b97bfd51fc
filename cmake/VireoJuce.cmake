# JUCE is compiled once into one static library that the program, the tools, the
# tests and the benchmarks share; compiling the modules into every target would
# cost minutes per target.
add_library(vireo_juce STATIC)
# The build type's own flags apply (JUCE's recommended ones would add -O3 after
# every other option, where nothing could change it).
target_link_libraries(vireo_juce
  PRIVATE
    juce::juce_core
    juce::juce_events
    juce::juce_graphics
    juce::juce_gui_basics)
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  target_link_libraries(vireo_juce PUBLIC vireo_windows_image_libs)
  # JUCE's modules are compiled for size in the Windows programs: drawing one
  # dialog is not where an update spends its time (the archive's decoder and
  # the transfers are the project's own code, at -O3), the program file is
  # smaller, and the modules compile in two thirds of the time.
  target_compile_options(vireo_juce PRIVATE -Os)
endif()
if(UNIX AND NOT APPLE)
  target_link_libraries(vireo_juce PUBLIC
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS
    juce::pkgconfig_juce_graphics_LINUX_DEPS)
endif()
target_compile_definitions(vireo_juce PUBLIC
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  JUCE_WEB_BROWSER=0
  JUCE_USE_CURL=0
  JUCE_MODAL_LOOPS_PERMITTED=1
  JUCE_STRICT_REFCOUNTEDPOINTER=1
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_USE_XRANDR=1
  JUCE_STANDALONE_APPLICATION=1)
# Hand the modules' include paths and definitions on to everything that links vireo_juce.
target_include_directories(vireo_juce INTERFACE
  $<TARGET_PROPERTY:vireo_juce,INCLUDE_DIRECTORIES>)
target_compile_definitions(vireo_juce INTERFACE
  $<TARGET_PROPERTY:vireo_juce,COMPILE_DEFINITIONS>)
# GCC warns inside JUCE's own headers; JUCE's files are compiled without our warning set.
target_compile_options(vireo_juce PRIVATE -w)

# JUCE's core module source, for the builds that compile it with
# AddressSanitizer: the fuzz build (below) and the reader tests (tests/readers).
set(VIREO_JUCE_CORE_SOURCE)
if(TARGET juce::juce_core)
  get_target_property(VIREO_JUCE_CORE_SOURCE juce::juce_core INTERFACE_SOURCES)
  list(FILTER VIREO_JUCE_CORE_SOURCE INCLUDE REGEX "juce_core/juce_core\\.cpp$")
endif()

# The fuzz build: the fuzzers' inputs reach JUCE's core (String from UTF-8,
# ZipFile, the streams), so its module is compiled with AddressSanitizer too
# (coverage it gets with every library): a read past a buffer inside JUCE is then
# found where it happens, not missed as in an uninstrumented library. The other
# modules stay as they are; no fuzzer reaches them.
if(VIREO_BUILD_FUZZERS)
  if(NOT VIREO_JUCE_CORE_SOURCE)
    message(FATAL_ERROR "JUCE's core module source was not found for the fuzz build's instrumentation")
  endif()
  set_source_files_properties(${VIREO_JUCE_CORE_SOURCE} PROPERTIES COMPILE_OPTIONS "-fsanitize=address")
endif()
