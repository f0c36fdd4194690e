# The blocking-API baseline the scrape benchmark compares our collector with.
add_executable(count_baseline ${CMAKE_CURRENT_SOURCE_DIR}/count_baseline.cpp)
target_link_libraries(count_baseline PRIVATE PkgConfig::MARIADB fmt::fmt Threads::Threads)
project_enable_warnings(count_baseline)
