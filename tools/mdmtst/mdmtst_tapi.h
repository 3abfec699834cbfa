#pragma once
// The telephony functions KVMDMTST calls, bound at run time: the first call
// loads "TAPI32.DLL" (as the installation maps the name) from the program's
// folder once per process; a missing library or function makes this and
// every later call answer LINEERR_OPERATIONUNAVAIL without calling anything.
#include "platform/line_api.h"

#include <string>

namespace kvn::mdmtst {

// Where the library is loaded from (tests); the program's folder otherwise.
void SetTapiLibraryPath(const std::string& path);

int32_t lineInitialize(HLINEAPP* app, const void* instance, LINECALLBACK callback, const char* appName,
                       uint32_t* numDevs);
int32_t lineShutdown(HLINEAPP app);
int32_t lineNegotiateAPIVersion(HLINEAPP app, uint32_t device, uint32_t low, uint32_t high, uint32_t* version,
                                void* extensionId);
int32_t lineGetDevCaps(HLINEAPP app, uint32_t device, uint32_t version, uint32_t extVersion, LINEDEVCAPS* caps);
int32_t lineGetAddressStatus(HLINE line, uint32_t address, LINEADDRESSSTATUS* status);
int32_t lineGetID(HLINE line, uint32_t address, HCALL call, uint32_t select, LINEVARSTRING* id,
                  const char* deviceClass);
int32_t lineOpen(HLINEAPP app, uint32_t device, HLINE* line, uint32_t version, uint32_t extVersion,
                 uintptr_t instance, uint32_t privileges, uint32_t mediaModes, const void* callParams);
int32_t lineClose(HLINE line);
int32_t lineMakeCall(HLINE line, HCALL* call, const char* destination, uint32_t countryCode, const void* callParams);
int32_t lineAnswer(HCALL call, const char* userInfo, uint32_t size);
int32_t lineDrop(HCALL call, const char* userInfo, uint32_t size);
int32_t lineRegisterRequestRecipient(HLINEAPP app, uint32_t instance, uint32_t requestMode, uint32_t enable);

} // namespace kvn::mdmtst
