# Configures outer/ in a fresh build directory: Halvern must configure when it is not the
# top-level project, so every path it names must come from its own directories.
#   cmake -DHALVERN_SOURCE_DIR=... -DOUTER_SOURCE_DIR=... -DOUTER_BINARY_DIR=... -DGENERATOR=...
#         -P configure_outer.cmake
file(REMOVE_RECURSE "${OUTER_BINARY_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${OUTER_SOURCE_DIR}" -B "${OUTER_BINARY_DIR}" -G "${GENERATOR}"
          "-DHALVERN_SOURCE_DIR=${HALVERN_SOURCE_DIR}" -DCMAKE_BUILD_TYPE=RelWithDebInfo
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
file(REMOVE_RECURSE "${OUTER_BINARY_DIR}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the outer project failed to configure:\n${output}")
endif()
