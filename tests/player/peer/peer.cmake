# The peer comparison of the player: the analysis is built into ruzizi_tests (its own
# tests) and into the programs below; the reference player links libopenmpt, so those
# programs and the corpus tests exist only where pkg-config finds it.
add_library(ruzizi_peer_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_audio.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_exceptions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/peer_shortfalls.cpp)
target_include_directories(ruzizi_peer_audio PUBLIC ${PROJECT_SOURCE_DIR})
# Thousands of transforms a song: optimised even in a Debug build, so that the corpus
# comparison stays quick under the sanitizers too.
target_compile_options(ruzizi_peer_audio PRIVATE -O2)
target_link_libraries(ruzizi_tests PRIVATE ruzizi_peer_audio)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(LIBOPENMPT IMPORTED_TARGET libopenmpt)
endif()
if(NOT LIBOPENMPT_FOUND)
  message(STATUS "libopenmpt not found: the peer comparison of the player is not built")
  return()
endif()

add_executable(openmpt_oracle ${CMAKE_CURRENT_LIST_DIR}/openmpt_oracle.cpp)
target_link_libraries(openmpt_oracle PRIVATE ruzizi_peer_audio PkgConfig::LIBOPENMPT)

add_executable(peer_corpus ${CMAKE_CURRENT_LIST_DIR}/peer_corpus.cpp ${CMAKE_CURRENT_LIST_DIR}/peer_process.cpp)
target_link_libraries(peer_corpus PRIVATE ruzizi_peer_audio)

set(RUZIZI_PEER_ARGS
  --ruzizi=$<TARGET_FILE:ruzizi>
  --oracle=$<TARGET_FILE:openmpt_oracle>
  --corpus=${PROJECT_SOURCE_DIR}/tests/corpus
  --exceptions=${CMAKE_CURRENT_LIST_DIR}/exceptions.txt
  --player-tests=${PROJECT_SOURCE_DIR}/tests/player)

# orbplay may be defined anywhere in the project, before or after this file; without it
# the test reports itself skipped.
add_test(NAME player_peer_corpus
  COMMAND peer_corpus ${RUZIZI_PEER_ARGS} --work=${CMAKE_CURRENT_BINARY_DIR}/peer_corpus_work
          --orbplay=$<$<TARGET_EXISTS:orbplay>:$<TARGET_FILE:orbplay>>)
set(RUZIZI_PEER_ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
set_tests_properties(player_peer_corpus PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600 ENVIRONMENT "${RUZIZI_PEER_ENVIRONMENT}")

# The figures themselves, on a few full songs: the reference player must agree with
# itself and reject its own detuned and time-stretched renders.
add_test(NAME player_peer_harness
  COMMAND peer_corpus ${RUZIZI_PEER_ARGS} --work=${CMAKE_CURRENT_BINARY_DIR}/peer_harness_work --self
          --only=m-APATHY.MOD --only=p-space_traveller_2.mod --only=m-inside_out.s3m --only=p-data_jack.s3m
          --only=m-fall1.mtm --only=TEMPO.MTM)
set_tests_properties(player_peer_harness PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300 ENVIRONMENT "${RUZIZI_PEER_ENVIRONMENT}")
