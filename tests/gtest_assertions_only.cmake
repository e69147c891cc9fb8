# Fails when a test source uses QTest's checking macros. In a GoogleTest program they do
# not fail the test: on failure they only `return` from the test body, which then ends as
# passed with the rest of its checks skipped. Tests wait with WAIT_UNTIL / WAIT_EQ
# (tests/unit/ui/wait_until.h) and check with the gtest assertions.
#   cmake -DTESTS_DIR=<tests folder> -P gtest_assertions_only.cmake
if(NOT TESTS_DIR)
  message(FATAL_ERROR "TESTS_DIR not set")
endif()
file(GLOB_RECURSE sources LIST_DIRECTORIES false
     ${TESTS_DIR}/*.cpp ${TESTS_DIR}/*.cc ${TESTS_DIR}/*.h ${TESTS_DIR}/*.hpp)
set(pattern "(^|[^A-Za-z0-9_])(QTRY_[A-Z_]+|QVERIFY[A-Z0-9_]*|QCOMPARE[A-Z0-9_]*|QFAIL|QSKIP|QEXPECT_FAIL|QFETCH|QTEST)[ \t]*\\(")
set(found "")
foreach(src IN LISTS sources)
  file(STRINGS ${src} lines ENCODING UTF-8 REGEX "${pattern}")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH rel ${TESTS_DIR} ${src})
    string(STRIP "${line}" line)
    string(APPEND found "  tests/${rel}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "QTest checking macros do not fail a GoogleTest test; use WAIT_UNTIL / WAIT_EQ or the gtest assertions:\n${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} test sources use only gtest assertions")
