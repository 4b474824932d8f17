# vorna-server: the daemon that boots the store and serves the engine over
# the wire protocol on a loopback port.
add_executable(vorna-server ${CMAKE_CURRENT_LIST_DIR}/vorna_server_main.cc)
target_compile_options(vorna-server PRIVATE -Wall -Wextra -Werror)
target_link_libraries(vorna-server PRIVATE vorna_backup vorna_server)
