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
