# orbdump's formatting runs in-process in ruzizi_tests.
target_link_libraries(ruzizi_tests PRIVATE orbdump_lib)

# The installed package, used by separate CMake projects (C++ and C) as a player would.
add_test(NAME package_player_rows
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
          "${CMAKE_GENERATOR}" "${CMAKE_CXX_COMPILER}" "${CMAKE_BUILD_TYPE}" "${RUZIZI_SANITIZE}"
          "${BUILD_SHARED_LIBS}" "${PROJECT_VERSION}" "${CMAKE_C_COMPILER}")
set_tests_properties(package_player_rows PROPERTIES
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
