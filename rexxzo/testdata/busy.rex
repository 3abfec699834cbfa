/* Loops without calling anything until it is halted. */
parse arg kind
signal on halt
call test_report 'looping', kind
select
  when kind = 'empty' then do forever; end
  otherwise do forever; if time('S') < 0 then leave; end
end
exit 1
halt:
call test_report 'halted', condition('C') || ' ' || sigl
exit 0
