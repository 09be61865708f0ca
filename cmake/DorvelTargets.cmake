# Helpers shared by the project's own targets.

set(DORVEL_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# A static library of the product's own code. Tests link the same libraries
# as the plug-in, so what they exercise is the real code.
function(dorvel_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC dorvel_juce ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
endfunction()

# A program of the project's own: the stand-in host, the benchmarks.
function(dorvel_add_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
endfunction()

# A plug-in target built with the framework's plug-in wrapper, sharing the one
# compiled copy of the framework.
function(dorvel_add_plugin name)
    cmake_parse_arguments(ARG "" "PLUGIN_CODE;MANUFACTURER_CODE;PRODUCT_NAME;COMPANY;VERSION;OUTPUT_DIR"
                          "FORMATS;SOURCES;DEPENDS;JUCE_ARGS" ${ARGN})
    if(NOT ARG_VERSION)
        set(ARG_VERSION ${PROJECT_VERSION})
    endif()
    juce_add_plugin(${name}
        PRODUCT_NAME "${ARG_PRODUCT_NAME}"
        COMPANY_NAME "${ARG_COMPANY}"
        VERSION ${ARG_VERSION}
        FORMATS ${ARG_FORMATS}
        PLUGIN_MANUFACTURER_CODE ${ARG_MANUFACTURER_CODE}
        PLUGIN_CODE ${ARG_PLUGIN_CODE}
        IS_SYNTH FALSE
        NEEDS_MIDI_INPUT FALSE
        NEEDS_MIDI_OUTPUT FALSE
        IS_MIDI_EFFECT FALSE
        COPY_PLUGIN_AFTER_BUILD FALSE
        ${ARG_JUCE_ARGS})
    target_sources(${name} PRIVATE ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE dorvel_juce ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
    # The bundle lands in <OUTPUT_DIR>/VST3/<PRODUCT_NAME>.vst3.
    if(ARG_OUTPUT_DIR)
        set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${ARG_OUTPUT_DIR}")
    endif()
endfunction()

# A GoogleTest program registered with CTest. Suites whose name contains
# "Threaded" also carry the label "threaded", which the ThreadSanitizer build runs;
# a program whose sources declare such tests joins the target dorvel_threaded_tests,
# so that build makes only those programs.
function(dorvel_add_test_program name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    if(NOT TARGET dorvel_threaded_tests)
        add_custom_target(dorvel_threaded_tests)
    endif()
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(source "${source}" ABSOLUTE)
        file(STRINGS "${source}" threaded REGEX "^[ \t]*TEST[A-Z_]*[ \t]*\\([^)]*Threaded")
        if(threaded)
            add_dependencies(dorvel_threaded_tests ${name})
            break()
        endif()
    endforeach()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE dorvel_testing ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
    gtest_discover_tests(${name}
        TEST_FILTER "-*Threaded*"
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300)
    gtest_discover_tests(${name}
        TEST_FILTER "*Threaded*"
        TEST_LIST ${name}_THREADED_TESTS
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS threaded)
endfunction()
