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
    target_link_libraries(${_lib}_test PRIVATE ${_lib} ${ARG_TEST_DEPS} vorna_testing vorna_test_tmpdir
                          GTest::gmock GTest::gtest_main)
    vorna_test_properties(_props)
    gtest_discover_tests(${_lib}_test
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "VORNA_SOURCE_DIR=${PROJECT_SOURCE_DIR}" ${_props}
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# vorna_part(<name> SOURCES file.cc ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
#
# Builds the static library vorna_<name> from the named .cc files of the
# calling directory: a part of the directory's module that a program needs
# without the rest (the module lists the same files under EXCLUDE and links
# the part). Its tests stay in the module's test program.
function(vorna_part name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(_lib vorna_${name})
  list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_library(${_lib} STATIC ${ARG_SOURCES})
  target_include_directories(${_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${_lib} PRIVATE -Wall -Wextra -Werror)
  target_link_libraries(${_lib} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# _vorna_unity_names(<file> <out_var> <skip_var>)
#
# The names <file> defines at namespace scope, as far as a look at the lines
# that start in the first column shows (functions, types, constants, aliases,
# matchers, macros): in a unity batch two files must not define one of them
# twice. An alias is "name=definition", since two files may alias a name to
# the same thing. <skip_var> is true for a file with a `using namespace`
# directive, which would reach into the files after it.
function(_vorna_unity_names file out_var skip_var)
  file(READ ${file} _text)
  # List-safe text: no semicolons, brackets or backslashes.
  string(REPLACE ";" " SEMI" _text "${_text}")
  string(REPLACE "[" "(" _text "${_text}")
  string(REPLACE "]" ")" _text "${_text}")
  string(REPLACE "\\" "/" _text "${_text}")
  string(REGEX MATCHALL "\n[A-Za-z#][^\n]*" _lines "${_text}")
  set(_id "[A-Za-z_][A-Za-z0-9_]*")
  set(_names "")
  set(_skip FALSE)
  foreach(_line IN LISTS _lines)
    string(SUBSTRING "${_line}" 1 -1 _line)
    set(_name "")
    set(_call FALSE)
    if(_line MATCHES "^#define (${_id})")
      list(APPEND _names "#${CMAKE_MATCH_1}")
    elseif(_line MATCHES "^(#|namespace |extern |template <[^>]*> *$)")
    elseif(_line MATCHES "^using namespace")
      if(NOT _line MATCHES "literals")
        set(_skip TRUE)
      endif()
    elseif(_line MATCHES "^using (${_id}) = (.*)")
      list(APPEND _names "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    elseif(_line MATCHES "^using ([A-Za-z0-9_:]*::)(${_id}) SEMI")
      list(APPEND _names "${CMAKE_MATCH_2}=${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    elseif(_line MATCHES "^(class|struct|union|enum|enum class|enum struct) (${_id})")
      set(_name ${CMAKE_MATCH_2})
      if(_line MATCHES " SEMI *$")
        set(_name "")  # a declaration
      endif()
    elseif(_line MATCHES "^(MATCHER|ACTION)[A-Z0-9_]*\\((${_id})")
      set(_name ${CMAKE_MATCH_2})
    elseif(_line MATCHES "^[^(=]*[ *&](${_id}) ?[={]")
      set(_name ${CMAKE_MATCH_1})
    elseif(_line MATCHES "^[^(]*[ *&](${_id})\\(")
      set(_name ${CMAKE_MATCH_1})
      set(_call TRUE)
    elseif(_line MATCHES "^(${_id})\\(")
      set(_name ${CMAKE_MATCH_1})
      set(_call TRUE)
    endif()
    # Macro calls (TEST_F, BENCHMARK, ...) define nothing here.
    if(_call AND _name MATCHES "^[A-Z0-9_]+$")
      set(_name "")
    endif()
    if(NOT _name STREQUAL "" AND NOT _name MATCHES "^(static_assert|decltype|sizeof|alignas|operator|return)$")
      list(APPEND _names ${_name})
    endif()
  endforeach()
  # The enumerators of an unscoped enumeration are names of the namespace.
  string(REGEX MATCHALL "\nenum ${_id}[^{\n]*{[^}]*}" _enums "${_text}")
  foreach(_enum IN LISTS _enums)
    if(_enum MATCHES "^.enum (class|struct) ")
      continue()
    endif()
    string(REGEX REPLACE "^[^{]*{" "" _enum "${_enum}")
    string(REGEX REPLACE "//[^\n]*" "" _enum "${_enum}")
    string(REGEX MATCHALL "(^|[,\n]) *${_id}" _items "${_enum}")
    foreach(_item IN LISTS _items)
      string(REGEX MATCH "${_id}$" _item "${_item}")
      list(APPEND _names ${_item})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _names)
  set(${out_var} "${_names}" PARENT_SCOPE)
  set(${skip_var} ${_skip} PARENT_SCOPE)
endfunction()

function(_vorna_targets_in dir out_var)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _vorna_targets_in(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out_var} "${_targets}" PARENT_SCOPE)
endfunction()

# vorna_unity_groups()
#
# Called once, after every target is defined, in a unity build: puts the C++
# files of each target, in their order, into batches of at most
# VORNA_UNITY_BATCH_SIZE such that no two files of a batch define the same
# name (see _vorna_unity_names); file-local helpers of different files often
# share one (`logger()`, `make_node()`). Files with options or definitions of
# their own, marked SKIP_UNITY_BUILD_INCLUSION or with a `using namespace`
# directive are compiled alone.
function(vorna_unity_groups)
  _vorna_targets_in(${PROJECT_SOURCE_DIR} _targets)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(_unity ${_target} UNITY_BUILD)
    if(NOT _unity)
      continue()
    endif()
    get_target_property(_dir ${_target} SOURCE_DIR)
    get_target_property(_sources ${_target} SOURCES)
    set(_count 0)
    foreach(_src ${_sources})
      if(_src MATCHES "\\$<" OR NOT _src MATCHES "\\.(cc|cpp|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH _src BASE_DIRECTORY ${_dir} OUTPUT_VARIABLE _path)
      set(_alone FALSE)
      foreach(_prop SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                    INCLUDE_DIRECTORIES)
        get_source_file_property(_value ${_path} TARGET_DIRECTORY ${_target} ${_prop})
        if(_value)
          set(_alone TRUE)
        endif()
      endforeach()
      if(_alone)
        continue()
      endif()
      _vorna_unity_names(${_path} _names _skip)
      if(_skip)
        continue()
      endif()
      set(_group "")
      foreach(_g RANGE ${_count})
        if(_g EQUAL _count)
          break()
        endif()
        list(LENGTH _files_${_g} _size)
        if(_size GREATER_EQUAL VORNA_UNITY_BATCH_SIZE)
          continue()
        endif()
        set(_clash FALSE)
        foreach(_entry IN LISTS _names)
          string(REGEX REPLACE "=.*" "" _key "${_entry}")
          if(_key IN_LIST _keys_${_g})
            if(NOT _entry MATCHES "=" OR NOT _entry IN_LIST _names_${_g})
              set(_clash TRUE)
              break()
            endif()
          endif()
        endforeach()
        if(NOT _clash)
          set(_group ${_g})
          break()
        endif()
      endforeach()
      if(_group STREQUAL "")
        set(_group ${_count})
        math(EXPR _count "${_count} + 1")
        set(_files_${_group} "")
        set(_names_${_group} "")
        set(_keys_${_group} "")
      endif()
      list(APPEND _files_${_group} ${_path})
      list(APPEND _names_${_group} ${_names})
      foreach(_entry IN LISTS _names)
        string(REGEX REPLACE "=.*" "" _key "${_entry}")
        list(APPEND _keys_${_group} ${_key})
      endforeach()
    endforeach()
    foreach(_g RANGE ${_count})
      if(_g EQUAL _count)
        break()
      endif()
      list(LENGTH _files_${_g} _size)
      if(_size GREATER 1)
        set_source_files_properties(${_files_${_g}} TARGET_DIRECTORY ${_target}
                                    PROPERTIES UNITY_GROUP ${_target}_${_g})
      endif()
    endforeach()
    set_target_properties(${_target} PROPERTIES UNITY_BUILD_MODE GROUP)
  endforeach()
endfunction()

# vorna_built_program_paths(<target> <NAME>=<program target> ...)
#
# Gives <target> the compile definition NAME="<the program's path from the
# build tree's top>" for each pair ("apps/vorna"); the test or benchmark
# finds the program at run time in the build tree it runs from
# (tests/support/build_tree.h). A clone's absolute path in a compile line
# would keep every other clone from sharing the compiler cache.
function(vorna_built_program_paths target)
  foreach(_pair IN LISTS ARGN)
    string(REGEX REPLACE "=.*" "" _name "${_pair}")
    string(REGEX REPLACE "^[^=]*=" "" _program "${_pair}")
    target_compile_definitions(${target} PRIVATE
      ${_name}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${_program}>,${PROJECT_BINARY_DIR}>")
  endforeach()
endfunction()
