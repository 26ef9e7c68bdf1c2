# Desktop shell: ShellExecuteW.
add_library(pelorin_platform_shell ${PELORIN_PLATFORM_DIR}/shell.cpp)
pelorin_target_defaults(pelorin_platform_shell)
target_link_libraries(pelorin_platform_shell PRIVATE pelorin_platform_base shell32 ole32)
