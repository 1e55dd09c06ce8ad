# cmake --install: the library with its SONAME links, the public C headers of
# the host families under include/quelmarksql/, and a pkg-config file whose
# paths follow the prefix the library is installed to (so that
# "cmake --install <build> --prefix <dir>" gives a usable tree anywhere).
include(GNUInstallDirs)

set(QM_PUBLIC_HEADERS
  ${CMAKE_SOURCE_DIR}/src/hubwire/c/quelmarksql_hw.h
  ${CMAKE_SOURCE_DIR}/src/hubwire/r/quelmarksql_rhw.h
  ${CMAKE_SOURCE_DIR}/src/hubwire/node/quelmarksql_jshw.h
  ${CMAKE_SOURCE_DIR}/src/hubwire/rust/quelmarksql_rusthw.h)

# The same layout inside the build tree, for the example and the checks that
# compile host programs against the headers as installed.
set(QM_PUBLIC_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
file(REMOVE ${QM_PUBLIC_INCLUDE_DIR}/quelmarksql)  # not a folder in an older tree
foreach(h ${QM_PUBLIC_HEADERS})
  get_filename_component(name ${h} NAME)
  configure_file(${h} ${QM_PUBLIC_INCLUDE_DIR}/quelmarksql/${name} COPYONLY)
endforeach()

install(TARGETS quelmarksql LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${QM_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quelmarksql)

file(RELATIVE_PATH QM_PC_PREFIX_REL "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_SOURCE_DIR}/cmake/quelmarksql.pc.in ${CMAKE_BINARY_DIR}/quelmarksql.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/quelmarksql.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
