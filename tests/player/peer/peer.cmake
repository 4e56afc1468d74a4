# The peer comparison of the player: the analysis is built into ruzizi_tests (its own
# tests) and into the programs below; the reference player links libopenmpt, so those
# programs and the corpus tests exist only where pkg-config finds it.
add_library(ruzizi_peer_audio STATIC ${CMAKE_CURRENT_LIST_DIR}/peer_audio.cpp)
target_include_directories(ruzizi_peer_audio PUBLIC ${PROJECT_SOURCE_DIR})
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
