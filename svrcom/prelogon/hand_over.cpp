#include "svrcom/prelogon/hand_over.h"

#include "device/device.h"
#include "log/log_context.h"
#include "svrcom/prelogon/prelogon_service.h"

// Here, where what the hand-over owns is complete.
CHandOver::CHandOver() = default;
CHandOver::~CHandOver() = default;
CHandOver::CHandOver(CHandOver&&) noexcept = default;
CHandOver& CHandOver::operator=(CHandOver&&) noexcept = default;
