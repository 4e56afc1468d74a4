# orbplay playing to a sound device: SDL's disk driver writes what the device is handed
# to a file, so no sound card is needed; the terminal tests drive orbplay's display and
# keys in tmux. Without SDL2, orbplay writes files only and these are skipped.
if(NOT RUZIZI_HAVE_SDL2)
  message(STATUS "Skipping the sound-device tests of orbplay and examples/sdl_music: no SDL2 (Debian: libsdl2-dev)")
  return()
endif()
set(orbplay_device_definitions
  RUZIZI_SOURCE_ROOT="${PROJECT_SOURCE_DIR}"
  RUZIZI_ORBPLAY="$<TARGET_FILE:orbplay>"
  RUZIZI_EXECUTABLE="$<TARGET_FILE:ruzizi>"
  RUZIZI_SDL_MUSIC="$<TARGET_FILE:sdl_music>")
set(orbplay_device_environment
  "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

add_executable(orbplay_device_tests ${CMAKE_CURRENT_LIST_DIR}/orbplay_device_test.cpp)
target_link_libraries(orbplay_device_tests PRIVATE GTest::gtest GTest::gtest_main)
target_compile_definitions(orbplay_device_tests PRIVATE ${orbplay_device_definitions})
target_include_directories(orbplay_device_tests PRIVATE ${PROJECT_SOURCE_DIR})
add_dependencies(orbplay_device_tests orbplay ruzizi sdl_music)
gtest_discover_tests(orbplay_device_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${orbplay_device_environment}" LABELS sound)

find_program(RUZIZI_TMUX tmux)
if(NOT RUZIZI_TMUX)
  message(STATUS "Skipping orbplay's terminal tests: no tmux (Debian: tmux)")
  return()
endif()
add_executable(orbplay_terminal_tests ${CMAKE_CURRENT_LIST_DIR}/orbplay_terminal_test.cpp)
target_link_libraries(orbplay_terminal_tests PRIVATE ruzizi_internal GTest::gtest GTest::gtest_main)
target_compile_definitions(orbplay_terminal_tests PRIVATE ${orbplay_device_definitions} RUZIZI_TMUX="${RUZIZI_TMUX}")
add_dependencies(orbplay_terminal_tests orbplay sdl_music)
gtest_discover_tests(orbplay_terminal_tests WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} DISCOVERY_TIMEOUT 60
  PROPERTIES ENVIRONMENT "${orbplay_device_environment}" LABELS sound)
