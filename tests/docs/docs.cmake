# The Python reader written from docs/orb-format.md must print every ORB file the
# converter makes from the example and the corpus modules as orbdump does.
# Python serves this test alone: without it the test is left out, and said so.
find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_Interpreter_FOUND)
  message(STATUS "Python 3 not found: the test docs_orb_reader is not built")
  return()
endif()
add_test(NAME docs_orb_reader
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/check_orb_reader.py
          $<TARGET_FILE:ruzizi> $<TARGET_FILE:orbdump> ${PROJECT_SOURCE_DIR})
set_tests_properties(docs_orb_reader PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
