# Registers one CTest test per test suite of a test executable (run at build
# time, after the executable is linked). Each test starts the executable once
# with a filter on its suite: a sanitized executable takes about a second to
# start and stop, so one process per test case would cost more than the tests.
#
# Inputs: PREFIX (put before each suite name, as several executables may
# hold suites of the same name), EXE (the executable), OUT (the CTest file to write), DIR (working
# directory of the tests), TIMEOUT (seconds per suite), ENV (the environment).
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "${ENV}" "${EXE}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE rc
  TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXE} failed (${rc}):\n${listing}")
endif()

string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # Suite lines start in the first column ("Suite." or "Prefix/Suite.",
  # maybe followed by "  # TypeParam = ..."); test lines are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND content
      "add_test([=[${PREFIX}:${suite}]=] [=[${EXE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${PREFIX}:${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${DIR}]=] "
      "TIMEOUT ${TIMEOUT} ENVIRONMENT [=[${ENV}]=])\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${content}")
