add_test(NAME library.exports
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/check_exports.sh $<TARGET_FILE:quelmarksql> ${CMAKE_SOURCE_DIR}/src/exports.map)
