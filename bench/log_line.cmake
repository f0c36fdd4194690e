# One log line end to end: format, then write through the rotating log file.
project_add_bench(log_line_bench
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/log_line_bench.cpp
  LIBS logger)
