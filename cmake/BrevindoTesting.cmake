# brevindo_add_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [RESOURCE_LOCK lock...] [SCREENS])
# Tests that bind fixed ports (9999 and up) take RESOURCE_LOCK port9999 so CTest never
# runs two of them at once.
# One GoogleTest executable test_<name>. Its main (tests/support/test_main.cpp) creates a
# QGuiApplication on the offscreen platform and points APPDATA at a fresh temporary
# folder, so no test touches the user's real support folder. SCREENS: the tests drive the
# real window, on the X server scripts/run-tests.sh starts (xcb platform) instead.
function(brevindo_add_test name)
  cmake_parse_arguments(T "SCREENS" "TIMEOUT" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  # A test whose sources are still being written is left out with a warning while working
  # in a shared tree; under CI a missing source is an error.
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE ${src})
      set(src ${CMAKE_CURRENT_SOURCE_DIR}/${src})
    endif()
    if(NOT EXISTS ${src})
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "test_${name}: missing source ${src}")
      endif()
      message(WARNING "test_${name} left out: missing source ${src}")
      return()
    endif()
  endforeach()
  add_executable(test_${name} ${T_SOURCES})
  target_link_libraries(test_${name} PRIVATE brevindo_test_support ${T_LIBS} brevindo_warnings)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # Paths reach the tests as compile definitions (tests/support/test_util.h); the test
  # main sets the offscreen platform itself.
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SCREENS)
    list(APPEND props ENVIRONMENT QT_QPA_PLATFORM=xcb)
  endif()
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
  if(T_RESOURCE_LOCK)
    # A list value does not survive the trip through gtest_discover_tests' PROPERTIES (all
    # but the first lock would be lost), so a script run after discovery sets the locks on
    # every test of the executable.
    set(_lockScript "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_locks.cmake")
    file(WRITE "${_lockScript}"
         "if(test_${name}_TESTS)\n  set_tests_properties(\${test_${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_RESOURCE_LOCK}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_lockScript}")
  endif()
endfunction()
