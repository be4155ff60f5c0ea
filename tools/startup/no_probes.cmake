# Fails if PROGRAM links a processor probe that runs before main: the compiler's CPU-model
# constructor (pulled in by __builtin_cpu_supports) or the crypto library's start-up probe (pulled
# in with the object that defines its context wipe). Each asks CPUID several times, and under a
# hypervisor every CPUID traps, in every process. The features are read from the C library's
# table instead (velkor/common/cpu.h).
#   cmake -DPROGRAM=bin/velkor -DNM=nm -P tools/startup/no_probes.cmake
execute_process(COMMAND ${NM} --defined-only ${PROGRAM} OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
foreach(probe __cpu_indicator_init OPENSSL_cpuid_setup)
  if(symbols MATCHES "[0-9a-f]+ [tTwW] ${probe}\n")
    message(FATAL_ERROR "${PROGRAM} links ${probe}, which probes the processor at every start")
  endif()
endforeach()
