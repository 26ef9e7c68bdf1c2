# Project helpers. Each component folder owns its CMakeLists.txt; folders are picked up by
# pelorin_add_subdirs so that adding a component never means editing a shared list.

# The folders of src/ with their layer, from cmake/layers.txt (lowest first, one layer a line).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/layers.txt _pelorin_layer_lines)
set(PELORIN_LAYER_FOLDERS "")
set(_rank 0)
foreach(line IN LISTS _pelorin_layer_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE " " ";" words "${line}")
  foreach(word IN LISTS words)
    string(REGEX REPLACE ":.*" "" folder "${word}")
    if(NOT folder STREQUAL "")
      list(APPEND PELORIN_LAYER_FOLDERS ${folder})
      set(PELORIN_LAYER_RANK_${folder} ${_rank})
    endif()
  endforeach()
  math(EXPR _rank "${_rank} + 1")
endforeach()

# The include folder a target of src/<folder> compiles against: links to its own folder and to
# the folders of lower layers, and version.h, so that a header of a folder beside or above is
# not found at all. Empty for a folder in no layer (the dependency check names it).
function(pelorin_layer_view folder out)
  set(${out} "" PARENT_SCOPE)
  if(NOT DEFINED PELORIN_LAYER_RANK_${folder})
    return()
  endif()
  set(rank ${PELORIN_LAYER_RANK_${folder}})
  string(REPLACE "/" "_" name "${folder}")
  set(view ${PROJECT_BINARY_DIR}/layer_views/${name})
  set(linked "")
  # Shorter paths first, so that a folder inside one already linked is not linked again (the
  # link would land in the source tree).
  set(candidates "")
  foreach(other IN LISTS PELORIN_LAYER_FOLDERS)
    if(PELORIN_LAYER_RANK_${other} LESS rank OR other STREQUAL folder)
      string(LENGTH "${other}" length)
      string(LENGTH "000${length}" padded_length)
      math(EXPR cut "${padded_length} - 4")
      string(SUBSTRING "000${length}" ${cut} 4 key)
      list(APPEND candidates "${key}|${other}")
    endif()
  endforeach()
  list(SORT candidates)
  foreach(candidate IN LISTS candidates)
    string(REGEX REPLACE "^[0-9]+\\|" "" other "${candidate}")
    set(inside FALSE)
    foreach(done IN LISTS linked)
      string(FIND "${other}/" "${done}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(inside)
      continue()
    endif()
    get_filename_component(parent ${view}/${other} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if(NOT IS_SYMLINK ${view}/${other})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${other} ${view}/${other} SYMBOLIC)
    endif()
    list(APPEND linked ${other})
  endforeach()
  if(NOT IS_SYMLINK ${view}/version.h)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/version.h ${view}/version.h SYMBOLIC)
  endif()
  set(${out} ${view} PARENT_SCOPE)
endfunction()

function(pelorin_target_defaults target)
  target_compile_options(${target} PRIVATE ${PELORIN_WARNING_FLAGS})
  # A target of src/ finds only the headers its layer may use (pelorin_layer_view); tests,
  # tools, benchmarks and fuzzers find all of src/. Nobody passes the path on: what a target
  # uses from another library it declares with target_link_libraries.
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${dir})
  set(view "")
  if(NOT rel MATCHES "^\\.\\." AND NOT rel STREQUAL "")
    set(folder "")
    string(REPLACE "/" ";" parts "${rel}")
    set(prefix "")
    foreach(part IN LISTS parts)
      if(prefix STREQUAL "")
        set(prefix ${part})
      else()
        set(prefix ${prefix}/${part})
      endif()
      if(DEFINED PELORIN_LAYER_RANK_${prefix})
        set(folder ${prefix})
      endif()
    endforeach()
    if(NOT folder STREQUAL "")
      pelorin_layer_view(${folder} view)
    endif()
  endif()
  if(view STREQUAL "")
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  else()
    target_include_directories(${target} PRIVATE ${view})
  endif()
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
