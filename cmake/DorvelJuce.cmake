# One static library holds every JUCE module the project uses. Every target (the
# plug-in, the scanner, the stand-in host, tests, fixture plug-ins) links it, so
# the framework is compiled once per build configuration.
#
# Symbols stay hidden: a JUCE plug-in loaded into a JUCE host must keep its own
# copy of the framework's singletons instead of binding to the host's.

# The modules compile from a patched copy (no allocation in a VST3 process call).
include(${CMAKE_CURRENT_LIST_DIR}/PatchedJuce.cmake)

set(DORVEL_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics juce_gui_basics
    juce_gui_extra juce_audio_basics juce_audio_formats juce_audio_processors
    juce_dsp)

add_library(dorvel_juce STATIC)

foreach(module IN LISTS DORVEL_JUCE_MODULES)
    target_link_libraries(dorvel_juce PRIVATE juce::${module})
endforeach()

find_package(PkgConfig REQUIRED)
pkg_check_modules(DORVEL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.0)
pkg_check_modules(DORVEL_CURL REQUIRED IMPORTED_TARGET libcurl)

target_link_libraries(dorvel_juce
    PUBLIC
        PkgConfig::DORVEL_CURL
        png jpeg z freetype fontconfig dl pthread rt)

# WebKitGTK and GTK are opened at run time by the framework; only their headers
# are needed to compile.
target_include_directories(dorvel_juce PRIVATE ${DORVEL_GTK_INCLUDE_DIRS})

target_compile_definitions(dorvel_juce
    PUBLIC
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_AU=0
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_PLUGINHOST_ARA=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_USE_LAME_AUDIO_FORMAT=0
        JUCE_USE_WINDOWS_MEDIA_FORMAT=0
        JUCE_WEB_BROWSER=1
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
    INTERFACE
        $<TARGET_PROPERTY:dorvel_juce,COMPILE_DEFINITIONS>)

target_include_directories(dorvel_juce
    INTERFACE $<TARGET_PROPERTY:dorvel_juce,INCLUDE_DIRECTORIES>)

target_compile_features(dorvel_juce PUBLIC cxx_std_17)

set_target_properties(dorvel_juce PROPERTIES
    POSITION_INDEPENDENT_CODE TRUE
    VISIBILITY_INLINES_HIDDEN TRUE
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden)

# The framework's own sources are not ours to warn about.
target_compile_options(dorvel_juce PRIVATE -w)

# Nor are they checked for undefined behaviour: UndefinedBehaviorSanitizer checks our own
# code (and the framework's inline code it instantiates), and in the framework's
# largest sources its checks add minutes to every sanitizer build. AddressSanitizer
# stays, so what our code does to memory through the framework is still caught.
if(DORVEL_SANITIZE MATCHES "undefined")
    target_compile_options(dorvel_juce PRIVATE -fno-sanitize=undefined)
endif()

# Options for the framework's sources alone, after the configuration's own: a
# sanitizer build compiles our code at -O0, quickly, but keeps the framework,
# which every test runs through, optimised.
set(DORVEL_JUCE_COMPILE_OPTIONS "" CACHE STRING "Extra compile options for the framework library only")
target_compile_options(dorvel_juce PRIVATE ${DORVEL_JUCE_COMPILE_OPTIONS})

# The dsp module's FFT runs on Debian's FFTW in single precision; without it the
# framework falls back to a much slower engine of its own (see bench/FftEngineBench).
pkg_check_modules(DORVEL_FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
target_compile_definitions(dorvel_juce PUBLIC JUCE_DSP_USE_STATIC_FFTW=1)
target_link_libraries(dorvel_juce PUBLIC PkgConfig::DORVEL_FFTW3F)

# The framework's module headers, precompiled once per build
# configuration: every target of our own reuses this one header (see
# dorvel_reuse_pch in DorvelTargets.cmake) instead of parsing the
# framework again in each of its sources.
option(DORVEL_PRECOMPILED_HEADERS "Precompile the framework's module headers once per configuration" ON)
if(DORVEL_PRECOMPILED_HEADERS)
    # Only what nearly every source reads anyway: the audio processors' header,
    # which brings the modules below it. Forcing, say, juce_dsp's header into
    # every source would change which overloads its plain calls find.
    set(DORVEL_JUCE_PCH_HEADERS <juce_audio_processors/juce_audio_processors.h>)
    file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/dorvel_juce_pch.cpp"
         CONTENT "// Compiled only to make the framework's precompiled header.\n")
    add_library(dorvel_juce_pch STATIC "${CMAKE_BINARY_DIR}/dorvel_juce_pch.cpp")
    target_link_libraries(dorvel_juce_pch PRIVATE dorvel_juce)
    target_precompile_headers(dorvel_juce_pch PRIVATE ${DORVEL_JUCE_PCH_HEADERS})
endif()
