# cmake -DNM=<nm> -DMODULE=<module> -P CheckExports.cmake
# Fails unless EntryPointFunc is the module's only defined dynamic symbol.
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${symbols}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^.* " "" name "${line}")
  list(APPEND names ${name})
endforeach()
if(NOT names STREQUAL "EntryPointFunc")
  message(FATAL_ERROR "exported symbols of ${MODULE}: '${names}', expected only EntryPointFunc")
endif()
message(STATUS "only EntryPointFunc is exported")
