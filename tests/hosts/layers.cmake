# Calls go downward: the layers of src/, the order of the core's folders,
# each core source with its own header first, and the front doors on the
# core's face (scripts/check-layers.sh).
add_test(NAME library.layers COMMAND ${CMAKE_SOURCE_DIR}/scripts/check-layers.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(library.layers PROPERTIES TIMEOUT 120)
