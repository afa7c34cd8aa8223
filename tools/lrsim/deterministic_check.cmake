# Runs lrsim twice per scenario; fails unless both outputs match byte for byte and report
# zero invariant violations, with all data delivered.
set(scenarios
  "--cc cubic --rate-mbps 10 --rtt-ms 40 --queue-pkts 50 --loss 0.02 --seconds 4 --seed 3"
  "--cc bbr --rate-mbps 10 --rtt-ms 40 --queue-pkts 50 --loss 0 --seconds 6 --seed 4 --blackout 2-3"
  "--cc olia --rate-mbps 5 --rtt-ms 30 --queue-pkts 30 --loss 0.01 --seconds 4 --seed 5 --path 5:60:0"
  "--cc olia --rate-mbps 10 --rtt-ms 40 --queue-pkts 50 --loss 0.005 --seconds 4 --seed 6 --path 10:60:0.005 --shared-bottleneck 1 --competitor cubic")
foreach(args IN LISTS scenarios)
  set(shown "${args}")
  separate_arguments(argv UNIX_COMMAND "${shown}")
  execute_process(COMMAND ${LRSIM} link ${argv} OUTPUT_VARIABLE a RESULT_VARIABLE ra)
  execute_process(COMMAND ${LRSIM} link ${argv} OUTPUT_VARIABLE b RESULT_VARIABLE rb)
  if(NOT ra EQUAL 0 OR NOT rb EQUAL 0)
    message(FATAL_ERROR "lrsim link ${shown}: exit ${ra} / ${rb}")
  endif()
  if(NOT a STREQUAL b)
    message(FATAL_ERROR "lrsim link ${shown}: outputs differ\n${a}\n${b}")
  endif()
  if(NOT a MATCHES "\"invariant_violations\":0,")
    message(FATAL_ERROR "lrsim link ${shown}: invariant violations\n${a}")
  endif()
  if(NOT a MATCHES "\"all_data_delivered\":true")
    message(FATAL_ERROR "lrsim link ${shown}: data not delivered\n${a}")
  endif()
  message(STATUS "ok: ${shown}")
endforeach()
