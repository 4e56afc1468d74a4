# The C interface's tests run in ruzizi_tests (so the ThreadSanitizer stage takes their
# Concurrency cases too).
target_sources(ruzizi_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/capi_test.cpp)

# The C header compiles in strict C99 and C11 programs, whatever the project's warnings.
foreach(standard 99 11)
  add_library(capi_header_c${standard} OBJECT ${CMAKE_CURRENT_LIST_DIR}/header_check.c)
  target_include_directories(capi_header_c${standard} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  set_target_properties(capi_header_c${standard} PROPERTIES C_STANDARD ${standard} C_STANDARD_REQUIRED ON
                                                             C_EXTENSIONS OFF)
  target_compile_options(capi_header_c${standard} PRIVATE -pedantic -Werror -Wall -Wextra)
endforeach()
include(${PROJECT_SOURCE_DIR}/bindings/python/python.cmake)
