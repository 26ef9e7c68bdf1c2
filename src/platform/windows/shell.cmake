# Desktop shell: ShellExecuteW.
target_sources(pelorin_platform PRIVATE ${PELORIN_PLATFORM_DIR}/shell.cpp)
target_link_libraries(pelorin_platform PRIVATE shell32 ole32)
