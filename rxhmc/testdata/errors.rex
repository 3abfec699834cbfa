/* Calls the package refuses before the console sees them. */
call RxFuncAdd 'RXHWMCALOADFUNCS', 'kvrxhmc', 'RXHWMCALOADFUNCS'
call RXHWMCALOADFUNCS
call RXHWMCADEFINEVARS
hmc.target = '10.1.1.1'
hmc.community = 'public'
hmc.eventmask = 0
/* Without START_TIME the script has no connection. */
say 'nostart:' RxHwmcaInitialize('HMC.') RxHwmcaGet('HMC.', 'X', 'OUT.') RxHwmcaWaitEvent('HMC.', 'EV.'),
  RxHwmcaCommand('HMC.', 'X', 'Y', '') RxHwmcaTerminate('HMC.')
/* Too few arguments. */
say 'few:' Few('RxHwmcaInitialize()') Few("RxHwmcaGet('HMC.', 'X')") Few("RxHwmcaGet('HMC.', , 'OUT.')"),
  Few("RxHwmcaWaitEvent('HMC.')") Few("RxHwmcaCommand('HMC.', 'X', 'Y')"),
  Few("RxHwmcaBuildAttributeId('V', 'X')") Few('RxHwmcaTerminate()')
start_time = '20261215 03:09:00.000'
hmc.target = copies('h', 64)
say 'longtarget:' RxHwmcaInitialize('HMC.')
hmc.target = copies('h', 63)
hmc.community = copies('c', 17)
say 'longcommunity:' RxHwmcaInitialize('HMC.')
hmc.community = copies('c', 16)
say 'init:' RxHwmcaInitialize('HMC.')
a.0 = 11
do i = 1 to 11
  a.i.type = HWMCA_TYPE_NULL
  a.i.data = ''
end
say 'many:' RxHwmcaCommand('HMC.', 'X', 'Y', 'A.')
b.0 = 2
b.1.type = HWMCA_TYPE_OCTETSTRING
b.1.data = copies('d', 511)
b.2.type = HWMCA_TYPE_OCTETSTRING
b.2.data = copies('d', 512)
say 'long:' RxHwmcaCommand('HMC.', 'X', 'Y', 'B.')
c.0 = 1
c.1.type = HWMCA_TYPE_OCTETSTRING
say 'unset:' RxHwmcaCommand('HMC.', 'X', 'Y', 'C.')
say 'terminate:' RxHwmcaTerminate('HMC.')
exit 0

/* The REXX error a call raises, or "none". */
Few: procedure
  signal on syntax name Caught
  interpret 'x =' arg(1)
  return 'none'
Caught:
  return rc
