/* One of several programs at once: its own connection, gets and its end, over and over. */
parse arg key
call RxFuncAdd 'RXHWMCALOADFUNCS', 'kvrxhmc', 'RXHWMCALOADFUNCS'
call RXHWMCALOADFUNCS
start_time = key
hmc.target = '10.1.1.1'
hmc.community = 'public'
hmc.eventmask = 0
bad = 0
do 20
  if RxHwmcaInitialize('HMC.') \= 0 then bad = bad + 1
  if RxHwmcaGet('HMC.', '1.3.6.1.4.1.2.6.42.2.4.0', 'OUT.') \= 0 then bad = bad + 1
  else if out.1.data \== 'CPC1' then bad = bad + 1
  if RxHwmcaTerminate('HMC.') \= 0 then bad = bad + 1
end
say key':' bad
exit 0
