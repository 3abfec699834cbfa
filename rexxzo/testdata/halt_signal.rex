/* The halt is caught; the handler still calls a function. */
signal on halt
do forever
  call test_tick
end
halt:
call test_report 'halted', test_one('7')
exit 0
