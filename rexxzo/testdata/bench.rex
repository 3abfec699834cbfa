/* n calls of an external function or of the built-in LENGTH. */
parse arg kind n
if kind = 'EXT' then
  do i = 1 to n
    x = bench_fn(i)
  end
else
  do i = 1 to n
    x = length(i)
  end
