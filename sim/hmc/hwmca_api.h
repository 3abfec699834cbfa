#pragma once
// The interface of the HMC API library (libhwmcawin.so): the connection's
// initialisation block, the data-type record that carries attribute data,
// events and command arguments, the six calls and the API's constants.
// Plain C types across the calls; nothing throws across them.
//
// Answers (HwmcaGet, HwmcaWaitEvent) come back as a chain of records laid
// out in the caller's buffer: the first record at the buffer's start, each
// record's data and the next record inside the same buffer. The call always
// stores the answer's whole size in *pulNeeded; when that is larger than the
// buffer nothing is written and the call returns HWMCA_DE_INVALID_BUF_SIZE.
// An answer of size 0 holds no record.
#include <cstdint>

#define HWMCA_NUMBER(name, value) inline constexpr long name = value;
#define HWMCA_TEXT(name, text) inline constexpr char name[] = text;
#include "sim/hmc/hwmca_constants.def"
#undef HWMCA_NUMBER
#undef HWMCA_TEXT

// Longest target address text (characters, without the terminator).
inline constexpr unsigned HWMCA_MAX_TARGET_LEN = 63;

// One connection to a console. The caller fills the event mask (HWMCA_EVENT_*
// bits, with the HWMCA_SNMP_VERSION_2, HWMCA_FORCE_CLIENT_PATH and
// HWMCA_DIRECT_INITIALIZE options) and the target and community texts;
// HwmcaInitialize fills the agent socket and address, which the other calls
// read.
struct HwmcaInitBlock {
    uint32_t ulEventMask;
    uint32_t ulReserved;
    long lAgentSocket;
    uint32_t ulAgentAddress;
    const char* pszTarget;    // at most HWMCA_MAX_TARGET_LEN characters
    const char* pszCommunity; // at most HWMCA_MAX_COMMUNITY_LEN characters
};

// One value of a given HWMCA_TYPE_*: an integer or address is a 4-byte
// value in the machine's order, an octet string or object id its bytes
// (answers add a terminating zero that ulLength does not count), a null or
// sequence no data.
struct HwmcaDataType {
    HwmcaDataType* pNext;
    uint32_t ulType;
    uint32_t ulLength;
    void* pData;
};

extern "C" {
// Opens the connection the block names; 0 (HWMCA_DE_NO_ERROR) or a code.
int HwmcaInitialize(HwmcaInitBlock* pInit, long lTimeout);
// Closes it.
int HwmcaTerminate(HwmcaInitBlock* pInit, long lTimeout);
// The value of an object's attribute (or a group's contents) into pBuffer.
int HwmcaGet(HwmcaInitBlock* pInit, const char* pszObjectId, void* pBuffer, unsigned long ulBufferSize,
             unsigned long* pulNeeded, long lTimeout);
// The attribute id of an object's attribute, zero-terminated in a buffer of
// HWMCA_MAX_ID_LEN bytes.
int HwmcaBuildAttributeId(char* pszAttributeId, const char* pszObjectId, const char* pszSuffix);
// The next event of the connection into pBuffer.
int HwmcaWaitEvent(HwmcaInitBlock* pInit, void* pBuffer, unsigned long ulBufferSize, unsigned long* pulNeeded,
                   long lTimeout);
// Sends a command with its argument chain (null: none); 0
// (HWMCA_CMD_NO_ERROR) or a code.
int HwmcaCommand(HwmcaInitBlock* pInit, const char* pszObjectId, const char* pszCommandId,
                 HwmcaDataType* pArguments, long lTimeout);
}
