/* Calls the echo function n times with its own arguments and reports how many answers were wrong. */
parse arg id n
bad = 0
do i = 1 to n
  if test_echo(id, i) \== id'-'i then bad = bad + 1
end
call test_report id, bad
