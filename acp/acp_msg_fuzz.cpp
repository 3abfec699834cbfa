// Runs every reader and version conversion of the connection, logon, prompt,
// screen, session and file-transfer messages over bodies from outside.
#include "acp/acp_messages.h"

#include <cstdint>
#include <vector>

namespace {

// The first input byte picks an entry modulo the table size: with 17 ids, 18 picks index 1. Adding
// or removing an id therefore changes which message a stored input exercises.
constexpr uint32_t kIds[] = {
    ACP_OUTPUT_FULLSCREEN,      ACP_OUTPUT_DELTA,          ACP_OUTPUT_FULLSCREEN_DELTA, ACP_REQUEST_LOGINCLIENT,
    ACP_REQUEST_KVNPROMPT,      ACP_REQUEST_FILETRANSFER,  ACP_REQUEST_CONNECTCLIENT,   ACP_REQUEST_LOGINPSWCLIENT,
    ACP_RESPONSE_CONNECTCLIENT, ACP_RESPONSE_LOGINCLIENT,  ACP_RESPONSE_SELECTSESSION,  ACP_RESPONSE_KVNPROMPT,
    ACP_RESPONSE_FILETRANSFER,  ACP_MESSAGE_SESSTATUSUPDATE, ACP_MESSAGE_TELNETOPERATION, ACP_MESSAGE_SESSIONLIST,
    ACP_REQUEST_CONNECTCLIENT_V1,
};

// Sum of what the readers return, so that their results are used. The value is never checked, and
// being unsigned it may wrap.
size_t g_sink = 0;

void Use(const std::string& s)
{
    g_sink += s.size();
}

void Use(const std::optional<std::string>& s)
{
    // The extra 1 tells a text that is present but empty from one that is absent.
    g_sink += s ? s->size() + 1 : 0;
}

// Finds the message's class by dynamic_cast and calls its getters. The result of IsComplete is
// ignored on purpose, because the getters must also cope with a message that fails it. The first
// matching branch wins, so a class derived from another in the chain has to stand before it.
void ReadAll(const CAcpBuf& msg)
{
    if (auto* m = dynamic_cast<const CAcpConnectRequest*>(&msg)) {
        g_sink += m->GetOemCodePage() + m->GetAnsiCodePage() + m->GetLcid() + m->ServerCompresses();
    } else if (auto* m = dynamic_cast<const CAcpConnectResponse*>(&msg)) {
        m->IsComplete();
        Use(m->GetMessageOfTheDay());
        Use(m->GetServerName());
        g_sink += m->GetResult() + m->GetSysCfgVersion() + m->GetUserCfgVersion();
    } else if (auto* m = dynamic_cast<const CAcpLoginRequest*>(&msg)) {
        m->IsComplete();
        Use(m->GetUserID());
        Use(m->GetPassword());
        Use(m->GetOptionalText());
    } else if (auto* m = dynamic_cast<const CAcpLoginPswRequest*>(&msg)) {
        m->IsComplete();
        Use(m->GetUserID());
        Use(m->GetPassword());
        Use(m->GetNewPassword());
        Use(m->GetOptionalText());
    } else if (auto* m = dynamic_cast<const CAcpLoginResponse*>(&msg)) {
        m->IsComplete();
        Use(m->GetDialBackNumber());
        g_sink += m->GetAuthorization() + m->GetUserHandle();
    } else if (auto* m = dynamic_cast<const CAcpPromptRequest*>(&msg)) {
        m->IsComplete();
        Use(m->GetFirstText());
        Use(m->GetQuestion());
        Use(m->GetTargetUserId());
    } else if (auto* m = dynamic_cast<const CAcpPromptResponse*>(&msg)) {
        m->IsComplete();
        Use(m->GetAnswer());
    } else if (auto* m = dynamic_cast<const CAcpSessionContext*>(&msg)) {
        g_sink += m->GetRows() + m->GetCols() + m->GetKeypad() + m->IsReadOnly();
    } else if (auto* m = dynamic_cast<const CAcpSessionList*>(&msg)) {
        uint32_t handle = 0, type = 0;
        std::string name;
        // The limit of 64 bounds the work however many entries the message claims.
        for (uint32_t i = 0; i < 64 && m->GetSession(i, handle, name, type); ++i)
            Use(name);
    } else if (auto* m = dynamic_cast<const CAcpSessionStatus*>(&msg)) {
        m->IsComplete();
        Use(m->GetName());
    } else if (auto* m = dynamic_cast<const CAcpTelnetOperation*>(&msg)) {
        m->IsComplete();
        Use(m->GetHostName());
        Use(m->GetLUName());
    } else if (auto* m = dynamic_cast<const CAcpFileRequest*>(&msg)) {
        m->IsComplete();
        Use(m->GetSourcePath());
        Use(m->GetDestPath());
    } else if (auto* m = dynamic_cast<const CAcpFileResponse*>(&msg)) {
        m->IsComplete();
        Use(m->GetSourcePath());
        Use(m->GetDestPath());
        Use(m->GetReasonText());
        g_sink += m->GetFile().size();
    }
    // Screen messages are chosen by id and not by class, in a separate test that runs whichever
    // branch matched above. The update is applied to a new fold, so it meets no earlier screen.
    if (msg.msgid == ACP_OUTPUT_FULLSCREEN || msg.msgid == ACP_OUTPUT_DELTA ||
        msg.msgid == ACP_OUTPUT_FULLSCREEN_DELTA) {
        AcpScreenUpdate update;
        if (CAcpFullScreen::ReadScreenUpdate(msg, update)) {
            CAcpScreenFold fold;
            fold.Apply(update);
            g_sink += fold.Image().cells.size();
        }
    }
}

} // namespace

// The first seven bytes choose the id, peer version, lparam, link, options and handle; the rest is
// the message body. The image then takes the path of a received message: conversion, creation,
// reading.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The size test comes first, so size - 7 cannot wrap; the second test keeps header and body
    // within kMaxLength.
    if (size < 7 || size - 7 > AcpHeader::kMaxLength - AcpHeader::kSize)
        return 0;
    const uint32_t msgid = kIds[data[0] % std::size(kIds)];
    const uint32_t peerVersion = data[1] % 20;
    // Small lengths are the interesting ones; a high bit gives a huge one.
    const uint32_t lparam = data[2] & 0x80 ? 0xFFFFFF00u | data[3] : data[3];
    // Six is the number of AcpLinkKind values and has to grow with them.
    const auto link = static_cast<AcpLinkKind>(data[4] % 6);
    const bool versionKnown = data[5] & 1;
    const uint32_t hAcp = data[6];
    std::vector<uint8_t> body(data + 7, data + size);
    // Often make the first body words small, so that length fields point
    // inside the message and the readers' normal paths run too.
    if (data[2] & 0x40) {
        // Covers seven words, the whole fixed part of a file response after its header. Each keeps
        // 6 bits of its low byte: FF 12 34 56 becomes 3F 00 00 00, which is 63.
        for (size_t i = 0; i + 3 < body.size() && i < 28; i += 4) {
            body[i] &= 0x3F;
            body[i + 1] = body[i + 2] = body[i + 3] = 0;
        }
    }

    kvn::ByteWriter w;
    // The header states the true total length, so only the lengths inside the body can be false.
    AcpHeader{msgid, static_cast<uint32_t>(AcpHeader::kSize + body.size()), hAcp, lparam}.Write(w);
    w.bytes(body);
    std::vector<uint8_t> image = w.take();
    // Has to run before the message is created, since it may rewrite the id and the size of the
    // image.
    if (!CAcpConnectRequest::UpgradeOnLink(image, link, versionKnown, AcpLocale{437, 1252, 0x409}))
        return 0;
    // Pool elements keep bytes of earlier messages behind cbLength; readers
    // must never see them.
    static CAcpQueueSet* pools = [] {
        auto* set = new CAcpQueueSet;
        set->AddQueue(384, 2);
        set->AddQueue(16384, 2);
        set->AddQueue(AcpHeader::kMaxLength, 1);
        return set;
    }();
    // Bit 1 of the option byte chooses between the pools and no queue set. The pools outlive this
    // call, so the reference taken here must be released at the end.
    CAcpBuf* msg = CAcpBuf::CreateFromImage(data[5] & 2 ? pools : nullptr, image, 1, peerVersion);
    if (!msg)
        return 0;
    ReadAll(*msg);
    std::vector<uint8_t> wire;
    // Second pass: the image written for peerVersion is read back as if it came from a peer of
    // kAcpVersion, so the readers may meet a layout other than the one that version implies.
    if (msg->BuildWireImage(wire, peerVersion, false)) {
        if (CAcpBuf* back = CAcpBuf::CreateFromImage(nullptr, wire, 1, CAcp::kAcpVersion)) {
            ReadAll(*back);
            back->Release();
        }
    }
    msg->Release();
    return 0;
}
