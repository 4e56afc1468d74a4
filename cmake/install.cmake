# `cmake --install` makes the library a package a player can build against:
#   include/ruzizi/ruzizi.h             (the public header, C++17)
#   include/ruzizi/player.h             (the player, C++17)
#   include/ruzizi/ruzizi_c.h           (the C interface, C99)
#   lib/libruzizi.a or .so              (frame, readers, track stream, player, conversion in memory)
#   lib/cmake/ruzizi/                   (find_package(ruzizi) gives ruzizi::ruzizi)
#   lib/pkgconfig/ruzizi.pc             (pkg-config --cflags --libs ruzizi)
#   bin/ruzizi, bin/orbdump, bin/orbplay
#   share/doc/ruzizi/LICENSE
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RUZIZI_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ruzizi)

set_target_properties(ruzizi_core PROPERTIES EXPORT_NAME ruzizi)
target_compile_features(ruzizi_core INTERFACE cxx_std_17)
set(RUZIZI_PC_LINK_FLAGS "")
if(RUZIZI_SANITIZE)
  # An instrumented library needs the sanitizer runtimes in every program that links it.
  target_link_options(ruzizi_core INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
  string(APPEND RUZIZI_PC_LINK_FLAGS " -fsanitize=address,undefined")
endif()

# What a static library needs beyond the C runtime: the C++ runtime libraries the C++
# compiler links and the C compiler does not (libstdc++ and libm with g++), so that a C
# program links it with the C compiler. A shared library names them itself.
set(RUZIZI_CXX_RUNTIME "")
foreach(lib IN LISTS CMAKE_CXX_IMPLICIT_LINK_LIBRARIES)
  if(NOT lib IN_LIST CMAKE_C_IMPLICIT_LINK_LIBRARIES AND NOT lib IN_LIST RUZIZI_CXX_RUNTIME)
    list(APPEND RUZIZI_CXX_RUNTIME ${lib})
  endif()
endforeach()
set(RUZIZI_PC_LIBS_PRIVATE "")
foreach(lib IN LISTS RUZIZI_CXX_RUNTIME)
  string(APPEND RUZIZI_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
string(STRIP "${RUZIZI_PC_LIBS_PRIVATE}" RUZIZI_PC_LIBS_PRIVATE)
if(NOT BUILD_SHARED_LIBS)
  target_link_libraries(ruzizi_core INTERFACE "$<INSTALL_INTERFACE:${RUZIZI_CXX_RUNTIME}>")
endif()

install(TARGETS ruzizi_core EXPORT ruzizi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/ruzizi/ruzizi.h ${PROJECT_SOURCE_DIR}/include/ruzizi/player.h
              ${PROJECT_SOURCE_DIR}/include/ruzizi/ruzizi_c.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ruzizi)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The pkg-config file names its folders from its own place, so the package still works
# when installed under another prefix than the configured one (cmake --install --prefix).
set(RUZIZI_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(RUZIZI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(RUZIZI_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(RUZIZI_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ruzizi_pc_up /${RUZIZI_PC_DIR} /)
  string(REGEX REPLACE "/$" "" ruzizi_pc_up "${ruzizi_pc_up}")
  set(RUZIZI_PC_PREFIX "\${pcfiledir}/${ruzizi_pc_up}")
  set(RUZIZI_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(RUZIZI_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ruzizi.pc.in ${PROJECT_BINARY_DIR}/ruzizi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ruzizi.pc DESTINATION ${RUZIZI_PC_DIR})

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
# The same promise as the SONAME: before 1.0 a minor version may break players.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(ruzizi_compatibility SameMinorVersion)
else()
  set(ruzizi_compatibility SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY ${ruzizi_compatibility})
install(FILES ${PROJECT_BINARY_DIR}/ruzizi-config.cmake ${PROJECT_BINARY_DIR}/ruzizi-config-version.cmake
  DESTINATION ${RUZIZI_PACKAGE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/ruzizi.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
