/* A command without ADDRESS and a line said. */
'hello world'
call test_report 'rc', rc
say 'said'
