# Fails when a program's run path (RPATH or RUNPATH) holds an empty or a
# relative entry: the loader resolves those against the working directory.
#   cmake -DREADELF=<readelf> -DPROGRAMS="<program>;..." -P check_run_paths.cmake
foreach(program IN LISTS PROGRAMS)
  execute_process(COMMAND ${READELF} -d ${program} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not read the dynamic section of ${program}")
  endif()
  string(REGEX MATCHALL "(RPATH|RUNPATH)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
  foreach(line IN LISTS paths)
    string(REGEX REPLACE ".*\\[([^]]*)\\].*" "\\1" value "${line}")
    # An empty entry shows as a leading, trailing or doubled colon.
    if(value STREQUAL "" OR value MATCHES "(^:|:$|::)")
      message(FATAL_ERROR "${program}: the run path '${value}' holds an empty entry (the working directory)")
    endif()
    string(REPLACE ":" ";" entries "${value}")
    foreach(entry IN LISTS entries)
      if(NOT entry MATCHES "^(/|\\$ORIGIN)")
        message(FATAL_ERROR "${program}: the run path entry '${entry}' is relative to the working directory")
      endif()
    endforeach()
  endforeach()
  message(STATUS "${program}: no run path entry resolves against the working directory")
endforeach()
