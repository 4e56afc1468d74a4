# orbdump: a module or ORB file as text. The formatting lives in a library of its
# own so the tests run it in-process.
add_library(orbdump_lib STATIC ${CMAKE_CURRENT_SOURCE_DIR}/orbdump_lib.cpp)
target_link_libraries(orbdump_lib PUBLIC ruzizi_internal)

add_executable(orbdump ${CMAKE_CURRENT_SOURCE_DIR}/orbdump.cpp)
target_link_libraries(orbdump PRIVATE orbdump_lib)
