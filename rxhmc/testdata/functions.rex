/* Drives the simulated console through every function of the package. */
call RxFuncAdd 'RXHWMCALOADFUNCS', 'kvrxhmc', 'RXHWMCALOADFUNCS'
say 'load:' RXHWMCALOADFUNCS()
say 'define:' RXHWMCADEFINEVARS()
say 'port:' HWMCA_API_PORT
start_time = '20261215 03:01:02.000'
hmc.target = '10.1.1.1'
hmc.community = 'public'
hmc.eventmask = HWMCA_EVENT_ALL_EVENTS
say 'init:' RxHwmcaInitialize('HMC.', 5)
say 'build:' RxHwmcaBuildAttributeId('ID', HWMCA_CFG_CPC_ID, HWMCA_NAME_SUFFIX) id
say 'get:' RxHwmcaGet('HMC.', id, 'OUT.')
line = out.0
do i = 1 to out.0
  line = line'|'out.i.type'='out.i.data
end
say 'out:' line
call RxHwmcaBuildAttributeId 'GID', HWMCA_CFG_CPC_GROUP_ID, HWMCA_GROUP_CONTENTS_SUFFIX
say 'group:' RxHwmcaGet('HMC.', gid, 'GRP.')
line = grp.0
do i = 1 to grp.0
  if symbol('GRP.'i'.DATA') == 'VAR' then line = line'|'grp.i.type'='grp.i.data
  else line = line'|'grp.i.type
end
say 'members:' line
say 'wait:' RxHwmcaWaitEvent('HMC.', 'EV.')
say 'event:' ev.0'|'ev.1.type'='ev.1.data'|'ev.2.type'='ev.2.data
parm.0 = 2
parm.1.type = HWMCA_TYPE_OCTETSTRING
parm.1.data = 'LOADPARM'
parm.2.type = HWMCA_TYPE_INTEGER
parm.2.data = 42
say 'command:' RxHwmcaCommand('HMC.', HWMCA_CPC_IMAGE_ID'.1', HWMCA_LOAD_COMMAND, 'PARM.')
none.0 = 0
say 'bare:' RxHwmcaCommand('HMC.', HWMCA_CPC_IMAGE_ID'.1', HWMCA_START_COMMAND, 'NONE.')
say 'wait again:' RxHwmcaWaitEvent('HMC.', 'EV.', 0)
say 'terminate:' RxHwmcaTerminate('HMC.')
say 'after:' RxHwmcaGet('HMC.', id, 'OUT.') RxHwmcaTerminate('HMC.')
exit 0
