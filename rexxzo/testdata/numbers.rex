/* Number arguments read by strtol rules. */
call test_report 'digits', test_one('12abc')
call test_report 'letters', test_one('abc')
