# Fails if PROGRAM's initialised data (.data) holds more than 32 KiB: it is mapped and read in by
# every process, where a table the loader zeroes (.bss) costs nothing until it is written. One
# member with a non-zero default moves the whole object it belongs to from one to the other.
#   cmake -DPROGRAM=bin/velkor -DREADELF=readelf -P tools/startup/small_data.cmake
execute_process(COMMAND ${READELF} -SW ${PROGRAM} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(NOT sections MATCHES "\\.data +PROGBITS +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)")
  message(FATAL_ERROR "${PROGRAM} has no .data section")
endif()
math(EXPR bytes "0x${CMAKE_MATCH_1}")
if(bytes GREATER 32768)
  message(FATAL_ERROR "${PROGRAM} has ${bytes} bytes of initialised data (.data), more than 32 KiB")
endif()
