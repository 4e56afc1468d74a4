# The level comparison with libopenmpt (a measuring program, not a test): built where
# pkg-config finds libopenmpt, run by hand over the corpus.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(RUZIZI_LOUDNESS_OPENMPT IMPORTED_TARGET libopenmpt)
endif()
if(RUZIZI_LOUDNESS_OPENMPT_FOUND)
  add_executable(player_loudness ${CMAKE_CURRENT_LIST_DIR}/loudness.cpp)
  target_link_libraries(player_loudness PRIVATE ruzizi_core PkgConfig::RUZIZI_LOUDNESS_OPENMPT)
endif()
