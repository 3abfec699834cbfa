#pragma once
/*
 * The telephony line interface the modem library binds by name at run time
 * ("TAPI32.DLL", here libkvtelsim.so): plain C types of our own, the
 * fifteen line functions, their messages, states and error numbers.
 *
 * Handles are 32-bit numbers. Answers come in variable-size blocks that
 * begin with their total size (set by the caller), the size they need and
 * the size used; text and other variable parts follow the fixed fields and
 * are found by their size and offset from the block's start. A block whose
 * total size is smaller than its fixed part is refused with
 * LINEERR_STRUCTURETOOSMALL; one large enough for the fixed part but not for
 * the rest is filled with the fixed part and reports what it needs.
 *
 * Events reach the line application through its callback. The instance
 * argument of lineInitialize carries a LineDispatcher: the layer hands each
 * callback to it as a LinePendingCallback, which the dispatcher's thread
 * runs (or discards) later, so every callback runs on the thread of the
 * caller's choice. Without a dispatcher the layer calls the callback on a
 * thread of its own.
 */
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t HLINEAPP;
typedef uint32_t HLINE;
typedef uint32_t HCALL;

typedef void (*LINECALLBACK)(uint32_t hDevice, uint32_t dwMessage, uintptr_t dwInstance, uintptr_t dwParam1,
                             uintptr_t dwParam2, uintptr_t dwParam3);

/* One callback waiting to be delivered: run() calls the application's
 * callback and frees the object; discard() frees it without calling. */
typedef struct LinePendingCallback {
    void (*run)(struct LinePendingCallback* self);
    void (*discard)(struct LinePendingCallback* self);
} LinePendingCallback;

/* Handed to lineInitialize as its instance: post() queues the pending
 * callback for the application's thread and returns nonzero, or returns 0
 * when it cannot (the layer then discards it). */
typedef struct LineDispatcher {
    void* context;
    int (*post)(void* context, LinePendingCallback* callback);
} LineDispatcher;

/* API version: 1.4 only. */
#define LINE_API_VERSION_1_4 0x00010004u

/* Messages. */
#define LINE_CALLSTATE 2u
#define LINE_CLOSE 3u
#define LINE_REPLY 12u
#define LINE_CREATE 19u

/* Call states. */
#define LINECALLSTATE_IDLE 0x00000001u
#define LINECALLSTATE_OFFERING 0x00000002u
#define LINECALLSTATE_ACCEPTED 0x00000004u
#define LINECALLSTATE_DIALTONE 0x00000008u
#define LINECALLSTATE_DIALING 0x00000010u
#define LINECALLSTATE_RINGBACK 0x00000020u
#define LINECALLSTATE_BUSY 0x00000040u
#define LINECALLSTATE_SPECIALINFO 0x00000080u
#define LINECALLSTATE_CONNECTED 0x00000100u
#define LINECALLSTATE_PROCEEDING 0x00000200u
#define LINECALLSTATE_ONHOLD 0x00000400u
#define LINECALLSTATE_DISCONNECTED 0x00004000u
#define LINECALLSTATE_UNKNOWN 0x00008000u

/* Disconnect modes (dwParam2 of a DISCONNECTED call state). */
#define LINEDISCONNECTMODE_NORMAL 0x00000001u
#define LINEDISCONNECTMODE_UNKNOWN 0x00000002u
#define LINEDISCONNECTMODE_BUSY 0x00000020u
#define LINEDISCONNECTMODE_NOANSWER 0x00000040u
#define LINEDISCONNECTMODE_UNAVAIL 0x00000800u

/* Busy modes (dwParam2 of a BUSY call state). */
#define LINEBUSYMODE_STATION 0x00000001u

/* Capability bits. */
#define LINEBEARERMODE_VOICE 0x00000001u
#define LINEBEARERMODE_DATA 0x00000008u
#define LINEMEDIAMODE_INTERACTIVEVOICE 0x00000004u
#define LINEMEDIAMODE_DATAMODEM 0x00000010u
#define LINEFEATURE_MAKECALL 0x00000008u
#define LINEADDRFEATURE_MAKECALL 0x00000002u

/* Privileges of lineOpen. */
#define LINECALLPRIVILEGE_NONE 0x00000001u
#define LINECALLPRIVILEGE_MONITOR 0x00000002u
#define LINECALLPRIVILEGE_OWNER 0x00000004u

/* Call-parameter values. */
#define LINECALLPARAMFLAGS_IDLE 0x00000002u
#define LINEADDRESSMODE_ADDRESSID 0x00000001u

/* Selects of lineGetID. */
#define LINECALLSELECT_LINE 0x00000001u
#define LINECALLSELECT_ADDRESS 0x00000002u
#define LINECALLSELECT_CALL 0x00000004u

/* Formats of a LINEVARSTRING. */
#define STRINGFORMAT_ASCII 0x00000001u
#define STRINGFORMAT_BINARY 0x00000004u

/* Errors (negative as 32-bit signed results). */
#define LINEERR_BADDEVICEID 0x80000002u
#define LINEERR_INCOMPATIBLEAPIVERSION 0x8000000Cu
#define LINEERR_INVALAPPHANDLE 0x80000015u
#define LINEERR_INVALCALLHANDLE 0x80000018u
#define LINEERR_INVALCALLSTATE 0x8000001Cu
#define LINEERR_INVALDEVICECLASS 0x80000023u
#define LINEERR_INVALLINEHANDLE 0x8000002Bu
#define LINEERR_INVALPOINTER 0x80000035u
#define LINEERR_INVALPRIVSELECT 0x80000036u
#define LINEERR_NODRIVER 0x80000043u
#define LINEERR_OPERATIONFAILED 0x80000048u
#define LINEERR_OPERATIONUNAVAIL 0x80000049u
#define LINEERR_RESOURCEUNAVAIL 0x8000004Bu
#define LINEERR_STRUCTURETOOSMALL 0x8000004Du
#define LINEERR_INVALPARAM 0x80000032u
#define LINEERR_INUSE 0x8000000Fu

/* The device class whose identifier is a connected call's data channel. */
#define LINE_DEVICE_CLASS_DATAMODEM "comm/datamodem"

/* Device capabilities of a line. */
typedef struct LINEDEVCAPS {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwLineNameSize;     /* with its zero byte */
    uint32_t dwLineNameOffset;
    uint32_t dwPermanentLineID;
    uint32_t dwNumAddresses;
    uint32_t dwBearerModes;
    uint32_t dwMediaModes;
    uint32_t dwLineFeatures;
    uint32_t dwMaxRate;
    uint32_t dwDevSpecificSize;
    uint32_t dwDevSpecificOffset;
} LINEDEVCAPS;

/* Capabilities of one address of a line. */
typedef struct LINEADDRESSCAPS {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwLineDeviceID;
    uint32_t dwAddressSize;      /* the line's number, with its zero byte */
    uint32_t dwAddressOffset;
    uint32_t dwMaxNumActiveCalls;
    uint32_t dwCallFeatures;
} LINEADDRESSCAPS;

/* Status of one address of an open line. */
typedef struct LINEADDRESSSTATUS {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwNumInUse;
    uint32_t dwNumActiveCalls;
    uint32_t dwAddressFeatures;
} LINEADDRESSSTATUS;

/* Information on a call. */
typedef struct LINECALLINFO {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    HLINE hLine;
    uint32_t dwLineDeviceID;
    uint32_t dwAddressID;
    uint32_t dwBearerMode;
    uint32_t dwMediaMode;
    uint32_t dwCallID;
    uint32_t dwOrigin;           /* 1 outbound, 2 inbound */
    uint32_t dwCalledIDSize;     /* the number called, with its zero byte */
    uint32_t dwCalledIDOffset;
} LINECALLINFO;

/* Status of a call. */
typedef struct LINECALLSTATUS {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwCallState;
    uint32_t dwCallStateMode;
    uint32_t dwCallPrivilege;
    uint32_t dwCallFeatures;
} LINECALLSTATUS;

/* An identifier of a device class. For "comm/datamodem" of a connected
 * call the string holds the data channel's descriptor (4 bytes, little
 * endian), which the caller owns and closes, then the class name with its
 * zero byte; without a call (line select) the string is empty. */
typedef struct LINEVARSTRING {
    uint32_t dwTotalSize;
    uint32_t dwNeededSize;
    uint32_t dwUsedSize;
    uint32_t dwStringFormat;
    uint32_t dwStringSize;
    uint32_t dwStringOffset;
} LINEVARSTRING;

/* Call parameters: a block of 28 little-endian 32-bit fields (112 bytes)
 * followed by its variable parts, written and read field by field. The
 * offsets of the fields the system uses: */
#define LINECALLPARAMS_FIXED_SIZE 112u
#define LINECALLPARAMS_TOTALSIZE 0u
#define LINECALLPARAMS_BEARERMODE 4u
#define LINECALLPARAMS_MINRATE 8u
#define LINECALLPARAMS_MAXRATE 12u
#define LINECALLPARAMS_MEDIAMODE 16u
#define LINECALLPARAMS_CALLPARAMFLAGS 20u
#define LINECALLPARAMS_ADDRESSMODE 24u
#define LINECALLPARAMS_ADDRESSID 28u
/* 32..47: four dialling parameters */
#define LINECALLPARAMS_ORIGADDRESSSIZE 48u
#define LINECALLPARAMS_ORIGADDRESSOFFSET 52u
/* 56..111: displayable address, called party, comment, user-to-user
 * information, high- and low-level compatibility and device-specific
 * parts, each a size and an offset */

/* The fifteen line functions. Every result is 0 for success, a positive
 * request id for a request that completes with LINE_REPLY, or one of the
 * LINEERR_ values. */
typedef int32_t (*PFN_lineInitialize)(HLINEAPP* lphLineApp, const void* hInstance, LINECALLBACK lpfnCallback,
                                      const char* lpszAppName, uint32_t* lpdwNumDevs);
typedef int32_t (*PFN_lineShutdown)(HLINEAPP hLineApp);
typedef int32_t (*PFN_lineNegotiateAPIVersion)(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAPILowVersion,
                                               uint32_t dwAPIHighVersion, uint32_t* lpdwAPIVersion,
                                               void* lpExtensionID);
typedef int32_t (*PFN_lineGetDevCaps)(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAPIVersion,
                                      uint32_t dwExtVersion, LINEDEVCAPS* lpLineDevCaps);
typedef int32_t (*PFN_lineGetAddressCaps)(HLINEAPP hLineApp, uint32_t dwDeviceID, uint32_t dwAddressID,
                                          uint32_t dwAPIVersion, uint32_t dwExtVersion,
                                          LINEADDRESSCAPS* lpAddressCaps);
typedef int32_t (*PFN_lineGetAddressStatus)(HLINE hLine, uint32_t dwAddressID, LINEADDRESSSTATUS* lpAddressStatus);
typedef int32_t (*PFN_lineGetCallInfo)(HCALL hCall, LINECALLINFO* lpCallInfo);
typedef int32_t (*PFN_lineGetCallStatus)(HCALL hCall, LINECALLSTATUS* lpCallStatus);
typedef int32_t (*PFN_lineGetID)(HLINE hLine, uint32_t dwAddressID, HCALL hCall, uint32_t dwSelect,
                                 LINEVARSTRING* lpDeviceID, const char* lpszDeviceClass);
typedef int32_t (*PFN_lineOpen)(HLINEAPP hLineApp, uint32_t dwDeviceID, HLINE* lphLine, uint32_t dwAPIVersion,
                                uint32_t dwExtVersion, uintptr_t dwCallbackInstance, uint32_t dwPrivileges,
                                uint32_t dwMediaModes, const void* lpCallParams);
typedef int32_t (*PFN_lineMakeCall)(HLINE hLine, HCALL* lphCall, const char* lpszDestAddress, uint32_t dwCountryCode,
                                    const void* lpCallParams);
typedef int32_t (*PFN_lineAnswer)(HCALL hCall, const char* lpsUserUserInfo, uint32_t dwSize);
typedef int32_t (*PFN_lineDrop)(HCALL hCall, const char* lpsUserUserInfo, uint32_t dwSize);
typedef int32_t (*PFN_lineDeallocateCall)(HCALL hCall);
typedef int32_t (*PFN_lineClose)(HLINE hLine);
/* Request recipience of an application (the modem test switches make-call
 * requests off before it shuts down). */
#define LINEREQUESTMODE_MAKECALL 0x00000001u
typedef int32_t (*PFN_lineRegisterRequestRecipient)(HLINEAPP hLineApp, uint32_t dwRegistrationInstance,
                                                    uint32_t dwRequestMode, uint32_t bEnable);

#ifdef __cplusplus
}
#endif
