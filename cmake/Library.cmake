# libquelmarksql.so: only the host families' and the ODBC driver's entry
# points are exported (src/exports.map); everything else stays hidden.
add_library(quelmarksql SHARED $<TARGET_OBJECTS:qmcore>)
target_link_libraries(quelmarksql PRIVATE qmcore)
set_target_properties(quelmarksql PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
  LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/exports.map)
target_link_options(quelmarksql PRIVATE
  -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/exports.map
  -Wl,-Bsymbolic-functions -Wl,--no-undefined)

include(${CMAKE_CURRENT_LIST_DIR}/Install.cmake)
