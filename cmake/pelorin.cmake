# Project helpers. Each component folder owns its CMakeLists.txt; folders are picked up by
# pelorin_add_subdirs so that adding a component never means editing a shared list.

function(pelorin_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELORIN_WARNING_FLAGS})
  # Every target finds headers from src/ but passes the path on to nobody: what it uses from
  # another library it declares with target_link_libraries.
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE" AND PELORIN_SANITIZE STREQUAL "thread")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.cpp)
  endif()
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/dependency_check.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/windows_resources.cmake)

# Adds every direct subfolder of the current source folder that has a CMakeLists.txt.
function(pelorin_add_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# pelorin_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One GoogleTest executable; its cases are registered with ctest one by one. ROOT_CASES, a
# GoogleTest filter, names the cases that only root can run: they get the label "root", which
# scripts/run-tests leaves out for a normal user.
function(pelorin_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;ROOT_CASES" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  pelorin_target_defaults(${T_NAME})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A cross build cannot list the cases at build time: one ctest entry per executable, run
  # through the emulator (Wine).
  if(CMAKE_CROSSCOMPILING)
    if(WIN32)
      # Tests set environment variables with the POSIX calls; Windows has _putenv_s.
      target_compile_options(${T_NAME} PRIVATE
        -include ${PROJECT_SOURCE_DIR}/tests/support/windows/posix_env.h)
    endif()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "PELORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR};PELORIN_BINARY_DIR=${PROJECT_BINARY_DIR}")
    return()
  endif()
  # An empty LABELS value would shift every property after it.
  set(label_property "")
  if(T_LABELS)
    set(label_property LABELS "${T_LABELS}")
  endif()
  # Parameterised cases are named by their name generators; without NO_PRETTY_VALUES the names
  # would carry a byte dump of each parameter.
  set(filter "")
  if(T_ROOT_CASES)
    set(filter TEST_FILTER "-${T_ROOT_CASES}")
    gtest_discover_tests(${T_NAME}
      DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_FILTER "${T_ROOT_CASES}"
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS root
                 ENVIRONMENT "PELORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                 ENVIRONMENT_MODIFICATION "PELORIN_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
  endif()
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES ${filter}
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${label_property}
               # Discovery splits list values at ";", so each variable gets a property of its own.
               ENVIRONMENT "PELORIN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
               ENVIRONMENT_MODIFICATION "PELORIN_BINARY_DIR=set:${PROJECT_BINARY_DIR}")
endfunction()
