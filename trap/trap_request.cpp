/*
 * Takes the trap's handle from CTrapMgr while the request is built.
 */
#include "trap/trap_request.h"

#include "trap/trap_mgr.h"

CTrapRequest::CTrapRequest() : m_hTrap(CTrapMgr::CreateTrapHandle()) {}
