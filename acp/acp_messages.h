#pragma once
// The message classes of the factory table, as typed views of a CAcpBuf.
// Each class names its fixed part (header plus fixed body fields); its body
// fields, builders and readers, and its version hooks (static UpgradeImage /
// DowngradeImage, see AcpClassRow) are added beside it. A class adds no data
// members: everything it holds lies in the message bytes.
//
// CAcpSvrStatus (ACP_MESSAGE_SVRSTATUSUPDATE) is built directly by its sender
// and rebuilt as a plain CAcpBuf on receipt, so it has no table row.
#include "acp/acp_buf.h"
#include "acp/acp_ids.h"
#include "acp/acp_msg_connect.h"
#include "acp/acp_msg_file.h"
#include "acp/acp_msg_logon.h"
#include "acp/acp_msg_prompt.h"
#include "acp/acp_msg_screen.h"
#include "acp/acp_msg_script.h"
#include "acp/acp_msg_session.h"
#include "acp/acp_msg_status.h"
#include "acp/acp_msg_user.h"

#include <cstdint>
#include <span>

// The fixed part of ACP_OUTPUT_DELTA, built as a plain CAcpBuf.
inline constexpr uint32_t kAcpScreenDeltaFixedPart = 48;

// The factory table, sorted by id.
std::span<const AcpMessageClass> AcpMessageClasses();
