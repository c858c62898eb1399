# cmake -DGZIP=... -DIN=... -DOUT=... -P gzip.cmake
# OUT becomes IN compressed at the highest level, without the name and time
# stamp, so that every build gives the same bytes.
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
execute_process(COMMAND "${GZIP}" -9nc "${IN}" OUTPUT_FILE "${OUT}"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip ${IN}: ${status}")
endif()
