# pelorin_windows_resources(target NAME name DESCRIPTION text): gives a Windows program its
# resource script, made from resources/windows/program.rc.in: the application icon, a version
# block from the project's version, and the manifest (DPI awareness, Common Controls 6,
# Windows 10/11, asInvoker).
function(pelorin_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "" "NAME;DESCRIPTION" "" ${ARGN})
  enable_language(RC)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(PELORIN_RC_NAME ${R_NAME})
  set(PELORIN_RC_DESCRIPTION ${R_DESCRIPTION})
  set(PELORIN_RC_FILE_NAME ${output_name}.exe)
  set(PELORIN_RC_ICON ${PROJECT_SOURCE_DIR}/resources/app_icon.ico)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources)
  set(PELORIN_RC_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.manifest.in
                 ${PELORIN_RC_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/resources/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  # The script names these files; a change to one of them rebuilds it.
  set_source_files_properties(${dir}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${PELORIN_RC_ICON};${PELORIN_RC_MANIFEST}")
endfunction()
