# Helpers shared by the project's own targets.

set(DORVEL_WARNINGS -Wall -Wextra -Wno-unused-parameter)

# Compiles the target against the precompiled header of another target (by default
# the framework's, from DorvelJuce.cmake). A header that does not fit the target's
# flags is not used, silently but for this warning, and the build gets slow again.
function(dorvel_reuse_pch name)
    if(DORVEL_PRECOMPILED_HEADERS)
        set(from dorvel_juce_pch)
        if(ARGC GREATER 1)
            set(from ${ARGV1})
        endif()
        target_precompile_headers(${name} REUSE_FROM ${from})
        target_compile_options(${name} PRIVATE -Winvalid-pch)
    endif()
endfunction()

# Resources compiled into the product. The framework's rule regenerates them only
# when the list of files changes, not when a file does: an edited page or tool
# catalogue would keep its old text in an existing build folder. The generated
# sources are made to depend on the files themselves too.
function(dorvel_add_binary_data name)
    cmake_parse_arguments(ARG "" "HEADER_NAME;NAMESPACE" "SOURCES" ${ARGN})
    juce_add_binary_data(${name} HEADER_NAME ${ARG_HEADER_NAME} NAMESPACE ${ARG_NAMESPACE} SOURCES ${ARG_SOURCES})
    add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_${name}/JuceLibraryCode/BinaryData1.cpp"
        APPEND DEPENDS ${ARG_SOURCES})
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# A static library of the product's own code. Tests link the same libraries
# as the plug-in, so what they exercise is the real code.
function(dorvel_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC dorvel_juce ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
    dorvel_reuse_pch(${name})
endfunction()

# Turns the thread checks of a library's "message thread only" entries into hard
# stops when DORVEL_THREAD_CHECKS is on (rack/OnMessageThread.h).
function(dorvel_thread_checks name)
    if(DORVEL_THREAD_CHECKS)
        target_compile_definitions(${name} PUBLIC DORVEL_THREAD_CHECKS=1)
    endif()
endfunction()

# A program of the project's own: the stand-in host, the benchmarks.
function(dorvel_add_executable name)
    cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
    dorvel_reuse_pch(${name})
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

set(DORVEL_TEST_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/DorvelTestSuites.cmake")

# A GoogleTest program registered with CTest, one per test folder. Suites whose
# name contains "Threaded" also carry the label "threaded", which the
# ThreadSanitizer build runs; a program whose sources declare such tests joins the
# target dorvel_threaded_tests, and under ThreadSanitizer it is built from those
# sources and its sources without tests (shared helpers) only, since nothing else
# of it runs there. A test source's helpers that other sources use therefore live
# in a source without tests.
#   SEPARATE     sources (also listed in SOURCES) compiled on their own, not with
#                others in one unit: their file-local helpers share names with
#                another source's.
#   UNSANITIZED  the program cannot run under a sanitizer (it replaces the
#                allocator, say): it is left out of sanitizer builds and joins the
#                target dorvel_unsanitized_tests.
# With DORVEL_ONLY_UNSANITIZED_TESTS, CTest gets only UNSANITIZED programs.
function(dorvel_add_test_program name)
    cmake_parse_arguments(ARG "UNSANITIZED" "" "SOURCES;DEPENDS;SEPARATE" ${ARGN})
    if(ARG_UNSANITIZED AND DORVEL_SANITIZE)
        return()
    endif()
    foreach(group threaded unsanitized)
        if(NOT TARGET dorvel_${group}_tests)
            add_custom_target(dorvel_${group}_tests)
        endif()
    endforeach()

    set(threaded_sources)
    set(helper_sources)
    foreach(source IN LISTS ARG_SOURCES)
        get_filename_component(path "${source}" ABSOLUTE)
        file(STRINGS "${path}" tests REGEX "^[ \t]*TEST[A-Z_]*[ \t]*\\(")
        if(NOT tests)
            list(APPEND helper_sources ${source})
        elseif(tests MATCHES "\\([^)]*Threaded")
            list(APPEND threaded_sources ${source})
        endif()
    endforeach()
    set(sources ${ARG_SOURCES})
    if(threaded_sources AND DORVEL_SANITIZE MATCHES "thread")
        set(sources ${threaded_sources} ${helper_sources})
    endif()

    add_executable(${name} ${sources})
    if(threaded_sources)
        add_dependencies(dorvel_threaded_tests ${name})
    endif()
    if(ARG_UNSANITIZED)
        add_dependencies(dorvel_unsanitized_tests ${name})
    endif()
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PRIVATE dorvel_testing ${ARG_DEPENDS})
    target_compile_options(${name} PRIVATE ${DORVEL_WARNINGS})
    dorvel_reuse_pch(${name} dorvel_testing)
    # Test sources compile several to a unit: most of the time of a sanitizer
    # build goes into the tests, and each unit pays the headers once.
    if(DORVEL_UNITY_TESTS)
        set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
        if(ARG_SEPARATE)
            set_source_files_properties(${ARG_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
    endif()
    if(DORVEL_ONLY_UNSANITIZED_TESTS AND NOT ARG_UNSANITIZED)
        return()
    endif()
    # One process per suite (see DorvelTestSuites.cmake), listed when CTest starts.
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
"set(DORVEL_TEST_PROGRAM [==[$<TARGET_FILE:${name}>]==])
set(DORVEL_TEST_NAME [==[${name}]==])
set(DORVEL_TEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake]==])
set(DORVEL_TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
include([==[${DORVEL_TEST_SUITES_SCRIPT}]==])
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
