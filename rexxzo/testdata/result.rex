/* Asks for a result of n bytes and hands it back whole to be checked. */
parse arg n
r = test_result(n)
call test_report 'length', length(r)
call test_check r
