# libquelmarksql.so: only the host families' and the ODBC driver's entry
# points are exported (src/exports.map); everything else stays hidden.
# Once loaded it stays loaded (-z nodelete): a dlclose by the host or a
# driver manager does not unmap it, since threads the library started (the
# wait for a browser program, a lookup past its time, a worker's last
# steps, the deadline timer) may still run its code, and each new load would
# leave the last one's descriptors and tables behind. A load after an unload
# finds the same library, its handles and tables as they were.
add_library(quelmarksql SHARED $<TARGET_OBJECTS:qmcore>)
target_link_libraries(quelmarksql PRIVATE qmcore)
set_target_properties(quelmarksql PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports.map)
target_link_options(quelmarksql PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/exports.map
  -Wl,-Bsymbolic-functions -Wl,--no-undefined -Wl,-z,nodelete)

include(${CMAKE_CURRENT_LIST_DIR}/Install.cmake)
