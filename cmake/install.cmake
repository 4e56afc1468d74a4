# `cmake --install` makes the library a package a player can build against:
#   include/ruzizi/loader/module.h, include/ruzizi/track/track.h,
#   include/ruzizi/readers/readers.h   (included as "loader/module.h" and so on)
#   include/ruzizi/ruzizi.h, include/ruzizi/player.h   (included as <ruzizi/player.h>)
#   lib/libruzizi.a
#   lib/cmake/ruzizi/                   (find_package(ruzizi) gives ruzizi::ruzizi)
#   bin/ruzizi, bin/orbdump, bin/orbplay
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUZIZI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ruzizi)

set_target_properties(ruzizi_core PROPERTIES EXPORT_NAME ruzizi)
# The public headers need C++20 (std::endian in the inline track builder).
target_compile_features(ruzizi_core INTERFACE cxx_std_20)
if(RUZIZI_SANITIZE)
  # An instrumented static library needs the sanitizer runtimes in every program that
  # links it.
  target_link_options(ruzizi_core INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(TARGETS ruzizi_core EXPORT ruzizi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/loader/module.h DESTINATION include/ruzizi/loader)
install(FILES ${PROJECT_SOURCE_DIR}/track/track.h DESTINATION include/ruzizi/track)
install(FILES ${PROJECT_SOURCE_DIR}/readers/readers.h DESTINATION include/ruzizi/readers)
install(FILES ${PROJECT_SOURCE_DIR}/include/ruzizi/ruzizi.h ${PROJECT_SOURCE_DIR}/include/ruzizi/player.h
  DESTINATION include/ruzizi)

install(TARGETS ruzizi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET orbdump)
  install(TARGETS orbdump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET orbplay)
  install(TARGETS orbplay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT ruzizi-targets NAMESPACE ruzizi:: FILE ruzizi-targets.cmake DESTINATION ${RUZIZI_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ruzizi-config.cmake.in
  ${PROJECT_BINARY_DIR}/ruzizi-config.cmake INSTALL_DESTINATION ${RUZIZI_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ruzizi-config.cmake ${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  DESTINATION ${RUZIZI_PACKAGE_DIR})
