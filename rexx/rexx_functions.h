#pragma once
// The handlers of the external functions, one family a file (rexx_fn_*.cpp).
// Each has the external-function signature (rexx_conventions.h); the table
// that names them is rexx_function_table.cpp.
#include "rexx/rexx_saa.h"

// Declares a handler with the external-function signature.
#define KVN_REXX_FUNCTION(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

// Session functions: select a host session, read its screen and send it keys. (rexx_fn_session.cpp)
KVN_REXX_FUNCTION(KvnSelect);
KVN_REXX_FUNCTION(KvnSelected);
KVN_REXX_FUNCTION(KvnSend);
KVN_REXX_FUNCTION(KvnSend3270);
KVN_REXX_FUNCTION(KvnSendAscii);
KVN_REXX_FUNCTION(KvnSendScan);
KVN_REXX_FUNCTION(KvnLoad);
KVN_REXX_FUNCTION(KvnLoadColor);
KVN_REXX_FUNCTION(KvnCursor);
KVN_REXX_FUNCTION(KvnConsoleType);
KVN_REXX_FUNCTION(KvnKeyEt);
KVN_REXX_FUNCTION(KvnScreenWait);
KVN_REXX_FUNCTION(KvnGetLine);
KVN_REXX_FUNCTION(KvnGetStatus);

// Trap and WTOR functions: set, clear and check a session's traps. (rexx_fn_trap.cpp)
KVN_REXX_FUNCTION(KvnSetTrap);
KVN_REXX_FUNCTION(KvnSetTrap2);
KVN_REXX_FUNCTION(KvnSetWtor);
KVN_REXX_FUNCTION(KvnClearTrap);
KVN_REXX_FUNCTION(KvnClearWtor);
KVN_REXX_FUNCTION(KvnCheckTrap);
KVN_REXX_FUNCTION(KvnCheckWtor);
KVN_REXX_FUNCTION(KvnAsyncDelete);
KVN_REXX_FUNCTION(KvnAsyncWtor);

// Console and program functions: the script's console, its owner, other scripts. (rexx_fn_console.cpp)
KVN_REXX_FUNCTION(KvnAnsi);
KVN_REXX_FUNCTION(KvnCls);
KVN_REXX_FUNCTION(KvnGetOwner);
KVN_REXX_FUNCTION(KvnKbHit);
KVN_REXX_FUNCTION(KvnSay);
KVN_REXX_FUNCTION(KvnStartProgram);
KVN_REXX_FUNCTION(KvnStopProgram);
KVN_REXX_FUNCTION(KvnSuspend);
KVN_REXX_FUNCTION(KvnWhoAmI);
KVN_REXX_FUNCTION(KvnWhoIs);
KVN_REXX_FUNCTION(KvnCrash);

// Lock functions: session and port locks. (rexx_fn_lock.cpp)
KVN_REXX_FUNCTION(KvnLock);
KVN_REXX_FUNCTION(KvnUnLock);

// Message, prompt, log and Message Collector functions. (rexx_fn_message.cpp)
KVN_REXX_FUNCTION(KvnLog);
KVN_REXX_FUNCTION(KvnPrompt);
KVN_REXX_FUNCTION(KvnPromptUser);
KVN_REXX_FUNCTION(KvnBroadcastMessage);
KVN_REXX_FUNCTION(KvnError);
KVN_REXX_FUNCTION(KvnOpError);
KVN_REXX_FUNCTION(KvnReopenLog);
KVN_REXX_FUNCTION(KvnMCReopenLog);
KVN_REXX_FUNCTION(KvnMCSend);
KVN_REXX_FUNCTION(KvnMCLogSize);
KVN_REXX_FUNCTION(KvnMCLastMsgNum);
KVN_REXX_FUNCTION(KvnMCLastMsgText);
KVN_REXX_FUNCTION(KvnMCLastMsgTime);

// COM port, modem and journal functions. (rexx_fn_comport.cpp)
KVN_REXX_FUNCTION(KvnCommBreak);
KVN_REXX_FUNCTION(KvnCommClose);
KVN_REXX_FUNCTION(KvnCommCtrl);
KVN_REXX_FUNCTION(KvnCommGetBaud);
KVN_REXX_FUNCTION(KvnCommGetBits);
KVN_REXX_FUNCTION(KvnCommGetParity);
KVN_REXX_FUNCTION(KvnCommGetStopBits);
KVN_REXX_FUNCTION(KvnCommGetStr);
KVN_REXX_FUNCTION(KvnCommInputBytes);
KVN_REXX_FUNCTION(KvnCommOpen);
KVN_REXX_FUNCTION(KvnCommOutputBytes);
KVN_REXX_FUNCTION(KvnCommPutStr);
KVN_REXX_FUNCTION(KvnCommSetBaud);
KVN_REXX_FUNCTION(KvnCommSetLineC);
KVN_REXX_FUNCTION(KvnCommStatus);
KVN_REXX_FUNCTION(KvnComJournalStart);
KVN_REXX_FUNCTION(KvnComJournalStop);
KVN_REXX_FUNCTION(KvnModemCall);
KVN_REXX_FUNCTION(KvnModemDisconnect);
KVN_REXX_FUNCTION(KvnModemStatus);
KVN_REXX_FUNCTION(KvnModemAnswer);

// Voice functions. (rexx_fn_voice.cpp)
KVN_REXX_FUNCTION(KvnVoiceAnswer);
KVN_REXX_FUNCTION(KvnVoiceBeep);
KVN_REXX_FUNCTION(KvnVoiceDial);
KVN_REXX_FUNCTION(KvnVoiceGetTones);
KVN_REXX_FUNCTION(KvnVoiceHangup);
KVN_REXX_FUNCTION(KvnVoiceInit);
KVN_REXX_FUNCTION(KvnVoiceRecord);
KVN_REXX_FUNCTION(KvnVoiceSpeak);
KVN_REXX_FUNCTION(KvnTTSFile);
KVN_REXX_FUNCTION(KvnTTSString);
KVN_REXX_FUNCTION(KvnVoiceSpeaker);
KVN_REXX_FUNCTION(KvnVoiceFind);
KVN_REXX_FUNCTION(KvnVoiceFree);

// Mail, pager and time-service functions. (rexx_fn_mail.cpp)
KVN_REXX_FUNCTION(KvnSendMessage);
KVN_REXX_FUNCTION(KvnSendEMail);
KVN_REXX_FUNCTION(KvnSendRPage);
KVN_REXX_FUNCTION(KvnGetGmt);

// Environment and time functions. (rexx_fn_env.cpp)
KVN_REXX_FUNCTION(KvnGetEnv);
KVN_REXX_FUNCTION(KvnSetEnv);
KVN_REXX_FUNCTION(KvnGmt);

// User password, logon type and TAPI control functions. (rexx_fn_user.cpp)
KVN_REXX_FUNCTION(KvnUserSetPsw);
KVN_REXX_FUNCTION(KvnUserChangePsw);
KVN_REXX_FUNCTION(KvnUserLogonType);
KVN_REXX_FUNCTION(KvnCntlTAPIStart);
KVN_REXX_FUNCTION(KvnCntlTAPIStop);

// Shared-memory functions. (rexx_fn_shm.cpp)
KVN_REXX_FUNCTION(KvnShrAlloc);
KVN_REXX_FUNCTION(KvnShrAccess);
KVN_REXX_FUNCTION(KvnShrFree);
KVN_REXX_FUNCTION(KvnShrRead);
KVN_REXX_FUNCTION(KvnShrWrite);

// Peer functions. (rexx_fn_peer.cpp)
KVN_REXX_FUNCTION(KvnPeerOpen);
KVN_REXX_FUNCTION(KvnPeerClose);
KVN_REXX_FUNCTION(KvnPeerSend);
KVN_REXX_FUNCTION(KvnPeerRcv);
KVN_REXX_FUNCTION(KvnPeerSendRcv);
KVN_REXX_FUNCTION(KvnPeerQuery);
KVN_REXX_FUNCTION(KvnPeerGetLastError);

// Queue functions: the script's named REXX queues. (rexx_fn_queue.cpp)
KVN_REXX_FUNCTION(KvnRxqueueGet);
KVN_REXX_FUNCTION(KvnRxqueueSet);
KVN_REXX_FUNCTION(KvnRxqueueCreate);
KVN_REXX_FUNCTION(KvnRxqueueDelete);
KVN_REXX_FUNCTION(KvnRxqueueExists);
KVN_REXX_FUNCTION(KvnRxqueuePurge);
KVN_REXX_FUNCTION(KvnRxqueueExternal);

// Telnet functions. (rexx_fn_telnet.cpp)
KVN_REXX_FUNCTION(KvnTelnetOpen);
KVN_REXX_FUNCTION(KvnTelnetClose);
KVN_REXX_FUNCTION(KvnTelnetQuery);
KVN_REXX_FUNCTION(KvnTelnetSet);
KVN_REXX_FUNCTION(KvnTelnetGetLastError);

// Alarm functions and alert-listener queries. (rexx_fn_alarm.cpp)
KVN_REXX_FUNCTION(KvnAlarmConfig);
KVN_REXX_FUNCTION(KvnAlarm);
KVN_REXX_FUNCTION(KvnAlarmFF);
KVN_REXX_FUNCTION(KvnAlarmSet);
KVN_REXX_FUNCTION(KvnAlarmQuery);
KVN_REXX_FUNCTION(KvnAlarmQuery2);
KVN_REXX_FUNCTION(KvnAlarmReload);
KVN_REXX_FUNCTION(KvnAlarmUnload);
KVN_REXX_FUNCTION(KvnAlarmAck);
KVN_REXX_FUNCTION(KvnAlarmParse);
