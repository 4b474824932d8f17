# vorna-pkg: downloads release packages from the package index and installs
# package files into the installation it belongs to.
add_executable(vorna-pkg ${CMAKE_CURRENT_LIST_DIR}/vorna_pkg_main.cc)
target_compile_options(vorna-pkg PRIVATE -Wall -Wextra -Werror)
target_link_libraries(vorna-pkg PRIVATE vorna_pkg)
