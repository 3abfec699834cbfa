/* Calls each name given once; each must be found (a result, or error 40
   from a function not built yet or refusing the argument; never 43).
   Reports the names that gave another code. */
parse arg names
bad = ''
do i = 1 to words(names)
  name = word(names, i)
  code = try(name)
  if code \= 40 & code \= 0 then bad = bad name':'code
end
call test_report 'bad', strip(bad)
exit 0

try: procedure
  parse arg name
  signal on syntax name caught
  interpret 'x = 'name'(1)'
  return 0
caught:
  return rc
