# The Python package's tests, run by Debian's interpreter with its pytest (the packages
# python3 and python3-pytest): the first python3 on a path may be another installation
# without pytest. They load a shared libruzizi: the one built, or with static libraries
# a shared one linked from the static library for the tests alone. An instrumented
# library cannot be loaded into an interpreter that is not, so sanitizer builds skip them.
set(RUZIZI_PYTHON /usr/bin/python3 CACHE FILEPATH "The Python interpreter (with pytest) of the Python package's tests")
set(ruzizi_python_ok OFF)
if(RUZIZI_SANITIZE OR RUZIZI_TSAN OR RUZIZI_FUZZ)
  message(STATUS "Python package tests left out: a sanitizer build's library cannot load into ${RUZIZI_PYTHON}")
elseif(NOT EXISTS ${RUZIZI_PYTHON})
  message(STATUS "Python package tests left out: no ${RUZIZI_PYTHON} (Debian: python3, python3-pytest)")
else()
  execute_process(COMMAND ${RUZIZI_PYTHON} -c "import pytest" RESULT_VARIABLE ruzizi_no_pytest OUTPUT_QUIET ERROR_QUIET)
  if(ruzizi_no_pytest)
    message(STATUS "Python package tests left out: ${RUZIZI_PYTHON} has no pytest (Debian: python3-pytest)")
  else()
    set(ruzizi_python_ok ON)
  endif()
endif()

if(ruzizi_python_ok)
  if(BUILD_SHARED_LIBS)
    set(ruzizi_python_library $<TARGET_FILE:ruzizi_core>)
  else()
    add_library(ruzizi_python_shared SHARED ${PROJECT_SOURCE_DIR}/bindings/python/empty.c)
    target_link_options(ruzizi_python_shared PRIVATE "LINKER:--whole-archive" "$<TARGET_FILE:ruzizi_core>"
                        "LINKER:--no-whole-archive"
                        "LINKER:--version-script=${PROJECT_SOURCE_DIR}/bindings/c/exports.map")
    target_link_libraries(ruzizi_python_shared PRIVATE Threads::Threads)
    add_dependencies(ruzizi_python_shared ruzizi_core)
    set_target_properties(ruzizi_python_shared PROPERTIES LINKER_LANGUAGE CXX
                          LINK_DEPENDS "$<TARGET_FILE:ruzizi_core>;${PROJECT_SOURCE_DIR}/bindings/c/exports.map")
    set(ruzizi_python_library $<TARGET_FILE:ruzizi_python_shared>)
  endif()
  add_test(NAME python_package
    COMMAND ${RUZIZI_PYTHON} -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/bindings/python/tests
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  set_tests_properties(python_package PROPERTIES ENVIRONMENT
    "PYTHONPATH=${PROJECT_SOURCE_DIR}/bindings/python;RUZIZI_LIBRARY=${ruzizi_python_library};RUZIZI_EXECUTABLE=$<TARGET_FILE:ruzizi>;RUZIZI_PLAY_WAV=$<TARGET_FILE:play_wav_c>;PYTHONDONTWRITEBYTECODE=1")
endif()
