# Configures and builds the small project in subproject/, which adds Densoscan with
# add_subdirectory and links its libraries, then runs what it built.
# Variables: SOURCE (Densoscan's sources), BINARY (Densoscan's build folder inside the parent),
# PARENT_BINARY, GENERATOR, COMPILER, LAUNCHER, BUILD_TYPE, GUI, VERSION.
#
# BINARY lies beside the normal build tree, at the same depth, so that with ccache (whose base
# folder makes paths relative) every object the normal build compiled is found in the cache.
if(LAUNCHER MATCHES "ccache")
  set(ENV{CCACHE_BASEDIR} ${SOURCE})
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE}/tests/install/subproject -B ${PARENT_BINARY}
          -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
          -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} -DDENSOSCAN_SOURCE=${SOURCE}
          -DDENSOSCAN_BINARY=${BINARY} -DDENSOSCAN_USER_GUI=${GUI}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The parent project does not configure:\n${output}")
endif()

set(targets uses_core)
if(GUI)
  list(APPEND targets uses_gui)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${PARENT_BINARY} -j2 --target ${targets}
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The parent project does not build:\n${output}")
endif()

execute_process(COMMAND ${PARENT_BINARY}/uses_core
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output STREQUAL "${VERSION} -1.57\n")
  message(FATAL_ERROR "uses_core failed (${result}): ${output}")
endif()
if(GUI)
  execute_process(COMMAND ${PARENT_BINARY}/uses_gui
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "uses_gui failed (${result}): ${output}")
  endif()
endif()
message(STATUS "built and ran ${targets}")
