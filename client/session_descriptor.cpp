/*
 * Registers the session descriptor class for dynamic creation and defines its destructor.
 */
#include "client/session_descriptor.h"

#include "acp/acp_request_bind_list.h"

KVN_IMPLEMENT_DYNCREATE(CSessionDescriptor, CObject)

CSessionDescriptor::~CSessionDescriptor() = default;
