# The public headers against the library's exports, and the install rule
# (cmake/Install.cmake) into a temporary prefix with the example compiled
# against the installed tree.
add_test(NAME library.headers
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/check_headers.sh $<TARGET_FILE:quelmarksql> ${QM_PUBLIC_INCLUDE_DIR}
          ${CMAKE_C_COMPILER})
add_test(NAME library.install
  COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/install_check.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(library.install PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
