# What one TLS login costs the connector alone (bench/db_tls_bench.sh runs it).
add_executable(db_tls_login ${CMAKE_CURRENT_SOURCE_DIR}/db_tls_login.cpp)
target_link_libraries(db_tls_login PRIVATE PkgConfig::MARIADB fmt::fmt)
project_enable_warnings(db_tls_login)
