# Registers a GoogleTest program's tests with CTest one suite per process.
#
# Every process of a test program starts the framework (and, under a sanitizer,
# the sanitizer's run time and its leak check at exit), which costs more than most
# tests do; one process per suite runs the same tests in a fraction of the time.
# CTest runs this when it starts (the program's test include file sets the
# variables below): it lists the program's tests, which it does again only once
# the program is newer than the list, and adds one test per suite:
#   <program>.<Suite>           the suite's tests whose full name lacks "Threaded"
#   <program>.<Suite>.Threaded  those whose full name has it, labelled "threaded"
#                               (the ThreadSanitizer build runs only these); a
#                               suite named "...Threaded" is just <program>.<Suite>
#
# Variables: DORVEL_TEST_PROGRAM (the program's path), DORVEL_TEST_NAME (its
# target name), DORVEL_TEST_LIST (where the generated list goes),
# DORVEL_TEST_DIR (the working directory).

if(NOT EXISTS "${DORVEL_TEST_PROGRAM}")
    # Not built in this configuration: one test that says so when it runs.
    add_test("${DORVEL_TEST_NAME}_NOT_BUILT" "${DORVEL_TEST_NAME}_NOT_BUILT")
    return()
endif()

if(NOT EXISTS "${DORVEL_TEST_LIST}" OR "${DORVEL_TEST_PROGRAM}" IS_NEWER_THAN "${DORVEL_TEST_LIST}")
    execute_process(
        COMMAND "${DORVEL_TEST_PROGRAM}" --gtest_list_tests
        WORKING_DIRECTORY "${DORVEL_TEST_DIR}"
        TIMEOUT 60
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "Could not list the tests of ${DORVEL_TEST_PROGRAM} (${result}):\n${output}\n${errors}")
    endif()

    # "Suite." lines, each followed by its "  Test" lines (comments after a '#').
    set(suites)
    string(REPLACE ";" "\\;" output "${output}")
    string(REPLACE "\n" ";" lines "${output}")
    foreach(line IN LISTS lines)
        if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
            set(suite "${CMAKE_MATCH_1}")
            list(APPEND suites "${suite}")
            set(plain_${suite} 0)
            set(threaded_${suite} 0)
        elseif(line MATCHES "^  ([A-Za-z0-9_/]+)")
            set(test "${CMAKE_MATCH_1}")
            if(test MATCHES "^DISABLED_" OR suite MATCHES "^DISABLED_")
                continue()
            endif()
            if("${suite}.${test}" MATCHES "Threaded")
                math(EXPR threaded_${suite} "${threaded_${suite}} + 1")
            else()
                math(EXPR plain_${suite} "${plain_${suite}} + 1")
            endif()
        endif()
    endforeach()

    # A suite's tests have 5 minutes each before a hang is declared, 20 at most in all.
    set(text "")
    foreach(suite IN LISTS suites)
        foreach(kind plain threaded)
            set(count ${${kind}_${suite}})
            if(count EQUAL 0)
                continue()
            endif()
            math(EXPR timeout "300 * ${count}")
            if(timeout GREATER 1200)
                set(timeout 1200)
            endif()
            if(kind STREQUAL "plain")
                set(test_name "${DORVEL_TEST_NAME}.${suite}")
                set(filter "${suite}.*-*Threaded*")
                set(labels "")
            else()
                set(test_name "${DORVEL_TEST_NAME}.${suite}.Threaded")
                set(filter "${suite}.*Threaded*")
                if(suite MATCHES "Threaded")
                    set(test_name "${DORVEL_TEST_NAME}.${suite}")
                    set(filter "${suite}.*")
                endif()
                set(labels "LABELS threaded")
            endif()
            string(APPEND text
                "add_test([==[${test_name}]==] [==[${DORVEL_TEST_PROGRAM}]==] [==[--gtest_filter=${filter}]==])\n"
                "set_tests_properties([==[${test_name}]==] PROPERTIES WORKING_DIRECTORY [==[${DORVEL_TEST_DIR}]==] "
                "TIMEOUT ${timeout} ${labels})\n")
        endforeach()
    endforeach()
    file(WRITE "${DORVEL_TEST_LIST}" "${text}")
endif()

include("${DORVEL_TEST_LIST}")
