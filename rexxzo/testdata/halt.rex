/* A loop that calls a function until it is halted. */
do forever
  call test_tick
end
