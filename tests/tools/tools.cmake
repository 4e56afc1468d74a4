# orbdump's formatting runs in-process in ruzizi_tests.
target_link_libraries(ruzizi_tests PRIVATE orbdump_lib)
