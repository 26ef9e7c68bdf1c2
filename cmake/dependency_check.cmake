# A target sees every header of the layers it may use, so the compiler cannot tell a declared
# dependency from a forgotten one. Once the whole tree is read, every target is described
# (folder, sources, links) for check_dependencies.py, which runs with each build and fails it
# when a target includes a header of a library it does not link.

function(_pelorin_json_list out)
  set(items ${ARGN})
  list(TRANSFORM items REPLACE "\\\\" "/")
  list(TRANSFORM items REPLACE "\"" "")
  list(JOIN items "\",\"" joined)
  if(items)
    set(${out} "[\"${joined}\"]" PARENT_SCOPE)
  else()
    set(${out} "[]" PARENT_SCOPE)
  endif()
endfunction()

function(_pelorin_dependency_check)
  set(targets "")
  set(dirs ${PROJECT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND dirs ${children})
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR ${dir} inside)
    if(inside)
      get_property(dir_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      list(APPEND targets ${dir_targets})
    endif()
  endwhile()
  set(text "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    set(links "")
    set(include_dirs "")
    get_target_property(sources ${target} SOURCES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    else()
      get_target_property(include_dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    foreach(var sources links include_dirs interface_links)
      if(NOT ${var})
        set(${var} "")
      endif()
      _pelorin_json_list(${var} ${${var}})
    endforeach()
    string(APPEND text "{\"name\":\"${target}\",\"dir\":\"${dir}\",\"sources\":${sources},"
           "\"links\":${links},\"interface_links\":${interface_links},"
           "\"include_dirs\":${include_dirs}}\n")
  endforeach()
  set(description ${PROJECT_BINARY_DIR}/pelorin_targets.json)
  file(WRITE ${description} "${text}")
  find_program(PELORIN_PYTHON NAMES python3 REQUIRED)
  add_custom_target(pelorin_dependency_check ALL
    COMMAND ${PELORIN_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check_dependencies.py
            ${description} ${PROJECT_SOURCE_DIR}/src
    COMMENT "Checking that every target links the libraries whose headers it includes"
    VERBATIM)
  if(NOT CMAKE_CROSSCOMPILING)
    # The check itself, on small made-up trees: it must fail where a dependency is missing.
    add_test(NAME dependency_check_test
             COMMAND ${PELORIN_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/check_dependencies_test.py)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pelorin_dependency_check)
