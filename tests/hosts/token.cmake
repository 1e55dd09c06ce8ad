# Token mode through every host family (the generic C family, Rust, Node.js,
# R, and ODBC under unixODBC's driver manager) against the real OpenID
# Connect provider and small HTTPS services (tokenhost.py starts them; no
# database server is involved).
add_executable(tokenhost_check ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.c)
target_include_directories(tokenhost_check PRIVATE ${QM_PUBLIC_INCLUDE_DIR})
target_link_libraries(tokenhost_check PRIVATE quelmarksql Threads::Threads)
set(QM_TOKENHOST ${QM_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.py)
add_test(NAME hosts.c_token_mode COMMAND ${QM_TOKENHOST} c $<TARGET_FILE:tokenhost_check>)
add_test(NAME hosts.rust_token_mode
  COMMAND ${QM_TOKENHOST} rust sh ${CMAKE_SOURCE_DIR}/tests/hosts/rusthost.sh $<TARGET_FILE:quelmarksql> token)
add_test(NAME hosts.node_token_mode
  COMMAND ${CMAKE_COMMAND} -E env QM_LIBRARY_PATH=$<TARGET_FILE:quelmarksql>
          ${QM_TOKENHOST} node node ${CMAKE_SOURCE_DIR}/tests/hosts/node/tokenhost.js)
add_test(NAME hosts.r_token_mode
  COMMAND ${QM_TOKENHOST} r Rscript --vanilla ${CMAKE_SOURCE_DIR}/tests/hosts/tokenhost.R $<TARGET_FILE:quelmarksql>)
find_path(QM_ODBC_INCLUDE sql.h)
find_library(QM_ODBC_LIBRARY odbc)
if(QM_ODBC_INCLUDE AND QM_ODBC_LIBRARY)
  add_executable(tokenodbc_check ${CMAKE_SOURCE_DIR}/tests/hosts/tokenodbc.c)
  target_include_directories(tokenodbc_check PRIVATE ${QM_ODBC_INCLUDE})
  target_link_libraries(tokenodbc_check PRIVATE ${QM_ODBC_LIBRARY} Threads::Threads)
  add_test(NAME hosts.odbc_token_mode
    COMMAND ${QM_TOKENHOST} odbc:$<TARGET_FILE:quelmarksql> $<TARGET_FILE:tokenodbc_check>)
else()
  add_test(NAME hosts.odbc_token_mode
    COMMAND ${CMAKE_SOURCE_DIR}/tests/hosts/missing_peer.sh "unixODBC development files (unixodbc-dev)")
endif()
set_tests_properties(hosts.c_token_mode hosts.rust_token_mode hosts.node_token_mode hosts.r_token_mode
                     hosts.odbc_token_mode PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
