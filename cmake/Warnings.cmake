# project_enable_warnings(target): the warning set every target of ours builds with.
function(project_enable_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
    -Wnull-dereference -Wimplicit-fallthrough)
  if(TABLEROW_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# project_add_test(name SOURCES ... LIBS ... [LABELS ...] [RESOURCE_LOCK ...]): one gtest
# binary, discovered into ctest. Tests that share a RESOURCE_LOCK name never run at once.
function(project_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  project_enable_warnings(${name})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  set(extra)
  if(T_RESOURCE_LOCK)
    set(extra RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS "${T_LABELS}" ${extra} DISCOVERY_TIMEOUT 60)
endfunction()
