# Compiles SOURCE with COMPILER and FLAGS and passes only when the compiler
# refuses it with a diagnostic matching DIAGNOSTIC.
execute_process(COMMAND ${COMPILER} ${FLAGS} ${SOURCE} RESULT_VARIABLE result OUTPUT_VARIABLE output
                ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, but the freestanding guard must refuse it")
endif()
if(NOT output MATCHES "${DIAGNOSTIC}")
  message(FATAL_ERROR "${SOURCE} failed to compile, but not with the guard's diagnostic (${DIAGNOSTIC}):\n${output}")
endif()
message(STATUS "refused as expected: ${CMAKE_MATCH_0}")
