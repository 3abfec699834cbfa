#pragma once
// CRexxNotfStandIn: the notification component (destination 256) until its
// real manager is built: it answers its start and stop at once, gives every
// script a mail handler and a voice assistant that do nothing, and answers
// their release, so every script's bindings fill and empty as they will.
#include "basui/base_mgr.h"

#include <memory>

class CRexxNotfStandInThread;

class CRexxNotfStandIn : public CBaseMgr {
public:
    CRexxNotfStandIn();
    ~CRexxNotfStandIn() override;

    // Starts the thread and makes it the destination's.
    bool Init() override;

private:
    std::unique_ptr<CRexxNotfStandInThread> m_thread;
};
