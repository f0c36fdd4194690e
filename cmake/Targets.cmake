# project_add_library(name SOURCES ... [PUBLIC ...] [PRIVATE ...]): the static
# library of one source folder, included by its path under src/ and built
# with our warning set. PUBLIC and PRIVATE name what it links.
function(project_add_library name)
  cmake_parse_arguments(L "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC} PRIVATE ${L_PRIVATE})
  project_enable_warnings(${name})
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
