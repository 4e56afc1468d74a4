# `cmake --install` makes the library a package a player can build against:
#   include/ruzizi/ruzizi.h             (the one public header, C++17)
#   lib/libruzizi.a                     (frame, readers, track stream)
#   lib/libruzizi_convert.a             (the converter's writer and driver)
#   lib/cmake/ruzizi/                   (find_package(ruzizi) gives ruzizi::ruzizi)
#   bin/ruzizi, bin/orbdump
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUZIZI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ruzizi)

set_target_properties(ruzizi_core PROPERTIES EXPORT_NAME ruzizi)
set_target_properties(ruzizi_convert PROPERTIES EXPORT_NAME convert)
target_compile_features(ruzizi_core INTERFACE cxx_std_17)
if(RUZIZI_SANITIZE)
  # An instrumented static library needs the sanitizer runtimes in every program that
  # links it.
  target_link_options(ruzizi_core INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
endif()

install(TARGETS ruzizi_core ruzizi_convert EXPORT ruzizi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ruzizi/ruzizi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ruzizi)

install(TARGETS ruzizi RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET orbdump)
  install(TARGETS orbdump RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT ruzizi-targets NAMESPACE ruzizi:: FILE ruzizi-targets.cmake DESTINATION ${RUZIZI_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ruzizi-config.cmake.in
  ${PROJECT_BINARY_DIR}/ruzizi-config.cmake INSTALL_DESTINATION ${RUZIZI_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ruzizi-config.cmake ${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  DESTINATION ${RUZIZI_PACKAGE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/ruzizi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
