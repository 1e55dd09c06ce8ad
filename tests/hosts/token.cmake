# Token mode through the generic C family and the Rust family against the
# real OpenID Connect provider and small HTTPS services (tokenhost.py starts
# them; no database server is involved).
add_executable(tokenhost_check ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.c)
target_include_directories(tokenhost_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(tokenhost_check PRIVATE quelmarksql)
add_test(NAME hosts.c_token_mode
  COMMAND ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.py $<TARGET_FILE:tokenhost_check>)
add_test(NAME hosts.rust_token_mode
  COMMAND ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.py
          sh ${CMAKE_SOURCE_DIR}/tests/hosts/rusthost.sh $<TARGET_FILE:quelmarksql> token)
set_tests_properties(hosts.c_token_mode hosts.rust_token_mode PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
