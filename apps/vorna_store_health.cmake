# vorna-store-health: measures how the bytes of a store's nodes are spread
# and reports whether a few nodes hold most of the active memory.
add_executable(vorna-store-health ${CMAKE_CURRENT_LIST_DIR}/vorna_store_health_main.cc)
target_compile_options(vorna-store-health PRIVATE -Wall -Wextra -Werror)
target_link_libraries(vorna-store-health PRIVATE vorna_storage)

