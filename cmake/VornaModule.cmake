# vorna_test_properties(<out_var>)
#
# Sets <out_var> to the test properties (name, value, ...) that every test of
# this build carries besides its own: the environment changes of a sanitizer
# build. Empty in a plain build.
function(vorna_test_properties out_var)
  set(_props "")
  if(VORNA_TEST_ENVIRONMENT_MODIFICATION)
    set(_props ENVIRONMENT_MODIFICATION "${VORNA_TEST_ENVIRONMENT_MODIFICATION}")
  endif()
  set(${out_var} ${_props} PARENT_SCOPE)
endfunction()

# vorna_module(<name> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [TEST_DEPS ...]
#              [EXCLUDE file.cc ...])
#
# Builds the static library vorna_<name> from every .cc file of the calling
# directory except *_test.cc, and one GoogleTest binary vorna_<name>_test
# from the *_test.cc files, registered with ctest. EXCLUDE names files of the
# directory that another target builds.
function(vorna_module name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB _all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(_skip ${ARG_EXCLUDE})
    list(REMOVE_ITEM _all ${CMAKE_CURRENT_SOURCE_DIR}/${_skip})
    list(REMOVE_ITEM _tests ${CMAKE_CURRENT_SOURCE_DIR}/${_skip})
  endforeach()
  set(_srcs ${_all})
  if(_tests)
    list(REMOVE_ITEM _srcs ${_tests})
  endif()
  set(_lib vorna_${name})
  if(_srcs)
    add_library(${_lib} STATIC ${_srcs})
    target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(${_lib} PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(${_lib} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${_lib} INTERFACE)
    target_include_directories(${_lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_lib} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()
  if(VORNA_BUILD_TESTS AND _tests)
    add_executable(${_lib}_test ${_tests})
    target_compile_options(${_lib}_test PRIVATE -Wall -Wextra -Werror)
    target_link_libraries(${_lib}_test PRIVATE ${_lib} ${ARG_TEST_DEPS} vorna_testing
                          GTest::gmock GTest::gtest_main)
    vorna_test_properties(_props)
    gtest_discover_tests(${_lib}_test
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "VORNA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${_props}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
