# Fails when a program carries code it never runs: the embedding worker must
# hold no graph code (no `vorna::core::` symbol) and load no libgmp, and the
# daemon must hold none of the switch's readers of other memory stores.
#   cmake -DNM=<nm> -DREADELF=<readelf> -DWORKER=<program> -DSERVER=<program>
#         -P check_program_contents.cmake
function(_symbols program out_var)
  execute_process(COMMAND ${NM} -C ${program} OUTPUT_VARIABLE _out RESULT_VARIABLE _status
                  ERROR_QUIET)
  if(NOT _status EQUAL 0)
    message(FATAL_ERROR "could not read the symbols of ${program}")
  endif()
  set(${out_var} "${_out}" PARENT_SCOPE)
endfunction()

_symbols(${WORKER} worker_symbols)
string(REGEX MATCHALL "[^\n]*vorna::core::[^\n]*" core_lines "${worker_symbols}")
list(LENGTH core_lines core_count)
if(core_count GREATER 0)
  list(GET core_lines 0 first)
  message(FATAL_ERROR "${WORKER} holds ${core_count} graph symbols, for one: ${first}")
endif()
execute_process(COMMAND ${READELF} -d ${WORKER} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "could not read the dynamic section of ${WORKER}")
endif()
if(dynamic MATCHES "NEEDED[^\n]*libgmp")
  message(FATAL_ERROR "${WORKER} loads libgmp")
endif()
message(STATUS "${WORKER}: no graph code, no libgmp")

_symbols(${SERVER} server_symbols)
foreach(parser parse_mem0_store parse_letta_store parse_supermemory_export parse_tencentdb_store)
  if(server_symbols MATCHES "${parser}")
    message(FATAL_ERROR "${SERVER} holds the switch's reader ${parser}")
  endif()
endforeach()
message(STATUS "${SERVER}: none of the switch's readers")
