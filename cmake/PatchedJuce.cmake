# Compiles the framework from a patched copy of its module sources.
#
# The modules that find_package(JUCE) registered are copied into the build folder,
# the patches in cmake/juce-patches are applied to the copy (see the README there
# for why each exists), and every framework target is pointed at the copy. The
# plug-in wrappers, the hosting code and the fixture plug-ins all compile from it.
# A patch that no longer applies stops the configuration.

find_program(DORVEL_PATCH_PROGRAM patch REQUIRED)

set(DORVEL_JUCE_ORIGINAL_MODULES "/usr/share/juce/modules")
if(DEFINED JUCE_MODULES_DIR AND NOT JUCE_MODULES_DIR MATCHES "/patched-juce/")
    set(DORVEL_JUCE_ORIGINAL_MODULES "${JUCE_MODULES_DIR}")
endif()
set(DORVEL_JUCE_MODULES_COPY "${CMAKE_BINARY_DIR}/patched-juce/modules")

file(GLOB dorvel_juce_patches CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/juce-patches/*.patch")
list(SORT dorvel_juce_patches)
set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dorvel_juce_patches})

# The copy is made again whenever the framework's location or a patch changes.
set(dorvel_juce_stamp_text "${DORVEL_JUCE_ORIGINAL_MODULES}\n")
foreach(patch_file IN LISTS dorvel_juce_patches)
    file(SHA256 "${patch_file}" patch_hash)
    string(APPEND dorvel_juce_stamp_text "${patch_file} ${patch_hash}\n")
endforeach()
set(dorvel_juce_stamp "${CMAKE_BINARY_DIR}/patched-juce/stamp.txt")
set(dorvel_juce_old_stamp "")
if(EXISTS "${dorvel_juce_stamp}")
    file(READ "${dorvel_juce_stamp}" dorvel_juce_old_stamp)
endif()

if(NOT dorvel_juce_old_stamp STREQUAL dorvel_juce_stamp_text OR NOT EXISTS "${DORVEL_JUCE_MODULES_COPY}")
    message(STATUS "Copying the framework's modules to ${DORVEL_JUCE_MODULES_COPY} and patching them")
    file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/patched-juce")
    file(MAKE_DIRECTORY "${DORVEL_JUCE_MODULES_COPY}")
    file(COPY "${DORVEL_JUCE_ORIGINAL_MODULES}/" DESTINATION "${DORVEL_JUCE_MODULES_COPY}")
    foreach(patch_file IN LISTS dorvel_juce_patches)
        # A dry run first, so a patch that does not apply leaves nothing half-changed.
        foreach(mode --dry-run "")
            execute_process(
                COMMAND "${DORVEL_PATCH_PROGRAM}" -p1 --forward --batch ${mode} -d "${DORVEL_JUCE_MODULES_COPY}" -i "${patch_file}"
                RESULT_VARIABLE patch_result
                OUTPUT_VARIABLE patch_output
                ERROR_VARIABLE patch_output)
            if(NOT patch_result EQUAL 0)
                file(REMOVE_RECURSE "${CMAKE_BINARY_DIR}/patched-juce")
                message(FATAL_ERROR
                    "The framework patch ${patch_file} no longer applies to ${DORVEL_JUCE_ORIGINAL_MODULES}.\n"
                    "Read cmake/juce-patches/README.md: update or drop the patch.\n${patch_output}")
            endif()
        endforeach()
    endforeach()
    file(WRITE "${dorvel_juce_stamp}" "${dorvel_juce_stamp_text}")
endif()

# Points every framework target at the copy: the module sources each target adds
# to its users, their include folders and the recorded module paths.
get_property(dorvel_juce_targets GLOBAL PROPERTY _juce_module_names)
list(APPEND dorvel_juce_targets juce_vst3_headers juce_lilv_headers juce_ara_headers juce_audio_plugin_client_utils)
foreach(kind AU AUv3 AAX LV2 Standalone Unity VST VST3)
    list(APPEND dorvel_juce_targets juce_audio_plugin_client_${kind})
endforeach()

foreach(target IN LISTS dorvel_juce_targets)
    if(NOT TARGET ${target})
        continue()
    endif()
    foreach(property INTERFACE_SOURCES INTERFACE_INCLUDE_DIRECTORIES INTERFACE_LINK_DIRECTORIES
                     INTERFACE_JUCE_MODULE_SOURCES INTERFACE_JUCE_MODULE_HEADERS INTERFACE_JUCE_MODULE_PATH)
        get_target_property(value ${target} ${property})
        if(value)
            string(REPLACE "${DORVEL_JUCE_ORIGINAL_MODULES}" "${DORVEL_JUCE_MODULES_COPY}" value "${value}")
            set_target_properties(${target} PROPERTIES ${property} "${value}")
        endif()
    endforeach()
endforeach()
set(JUCE_MODULES_DIR "${DORVEL_JUCE_MODULES_COPY}" CACHE INTERNAL "The path to JUCE modules (patched copy)")
