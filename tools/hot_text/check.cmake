# Fails unless PROGRAM holds the gathered code (.text.velkor_hot) and the compile's entry and the
# graph parse lie in it: the list reaches the linker, and still names functions the build defines
# (after a rename, scripts/hot-text writes it again).
#   cmake -DPROGRAM=bin/velkor -DREADELF=readelf -DNM=nm -P tools/hot_text/check.cmake
execute_process(COMMAND ${READELF} -SW ${PROGRAM} OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
if(NOT sections MATCHES "\\.text\\.velkor_hot +PROGBITS +([0-9a-f]+) +[0-9a-f]+ +([0-9a-f]+)")
  message(FATAL_ERROR "${PROGRAM} has no .text.velkor_hot section: the list of functions did not reach the linker")
endif()
math(EXPR start "0x${CMAKE_MATCH_1}")
math(EXPR end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
execute_process(COMMAND ${NM} --defined-only ${PROGRAM} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
foreach(symbol
    _ZN6velkor4v1228compiler3runEv
    _ZN6velkor2tf15parse_graph_defERN6google8protobuf2io18CopyingInputStreamERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE)
  if(NOT symbols MATCHES "([0-9a-f]+) [tTwW] ${symbol}\n")
    message(FATAL_ERROR "${PROGRAM} defines no ${symbol}")
  endif()
  math(EXPR at "0x${CMAKE_MATCH_1}")
  if(at LESS start OR NOT at LESS end)
    message(FATAL_ERROR "${symbol} lies outside .text.velkor_hot: run scripts/hot-text to list the functions again")
  endif()
endforeach()
