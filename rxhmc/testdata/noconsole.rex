/* A console the library cannot reach. */
call RxFuncAdd 'RXHWMCALOADFUNCS', 'kvrxhmc', 'RXHWMCALOADFUNCS'
call RXHWMCALOADFUNCS
start_time = '20261215 03:20:00.000'
hmc.target = 'hmc.example'
hmc.community = 'public'
hmc.eventmask = 2047
say 'init:' RxHwmcaInitialize('HMC.', 5)
say 'get:' RxHwmcaGet('HMC.', 'X', 'OUT.')
exit 0
