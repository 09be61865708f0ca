# Fuzz targets over the project state: the guarded JSON reader and the restore
# of host bytes. Included by the fuzz project (CMakeLists.txt here), which builds
# the product's libraries with -fsanitize=fuzzer-no-link.
set(DORVEL_PROJECTSTATE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

function(dorvel_add_projectstate_fuzzer name source)
    add_executable(${name} ${DORVEL_PROJECTSTATE_FUZZ_DIR}/${source} ${ARGN})
    target_include_directories(${name} PRIVATE ${DORVEL_PROJECTSTATE_FUZZ_DIR}/..)
    target_link_libraries(${name} PRIVATE dorvel_rack)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
                                           -fno-sanitize=vptr -fno-omit-frame-pointer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()

dorvel_add_projectstate_fuzzer(fuzz_safejson SafeJsonFuzz.cpp)
# The restore runs over the in-process test plug-ins, so slots really load.
dorvel_add_projectstate_fuzzer(fuzz_projectstate ProjectStateFuzz.cpp
    ${DORVEL_PROJECTSTATE_FUZZ_DIR}/../tests/support/PluginScript.cpp
    ${DORVEL_PROJECTSTATE_FUZZ_DIR}/../tests/support/ScriptedPlugin.cpp
    ${DORVEL_PROJECTSTATE_FUZZ_DIR}/../tests/support/TestPluginFormat.cpp)
