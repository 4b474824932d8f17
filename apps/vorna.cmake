# vorna: the command line (start, stop, status, export, import, switch,
# backups and the rest).
add_executable(vorna ${CMAKE_CURRENT_LIST_DIR}/vorna_main.cc)
target_compile_options(vorna PRIVATE -Wall -Wextra -Werror)
target_link_libraries(vorna PRIVATE vorna_cli vorna_backup)
