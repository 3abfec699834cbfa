/*
 * Checks the file-transfer messages against images built word by word, and checks what Save leaves
 * on disk. Well-formed messages come from the Create functions; those with impossible lengths are
 * assembled by hand and passed through CreateFromImage, as Create writes only true lengths. Each
 * test gets the fixture's directory fresh from SetUp and loses it in TearDown, so the tests depend
 * on no order.
 */
#include "acp/acp_messages.h"
#include "acp/acp_msg_test.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;

class AcpFileTransfer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running side by side out of each other's directory.
        m_dir = fs::path(::testing::TempDir()) / ("acp_file_" + std::to_string(::getpid()));
        fs::create_directories(m_dir);
    }
    void TearDown() override { fs::remove_all(m_dir); }

    std::string Write(const std::string& name, const std::string& content)
    {
        const fs::path path = m_dir / name;
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before the path is returned.
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }
    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path m_dir;
};

TEST_F(AcpFileTransfer, RequestLayout)
{
    AcpPtr<CAcpFileRequest> req(CAcpFileRequest::Create(0x00CC0FFE, ACP_FILE_SYSCFG, "kvserver.dat", "tmp.dat"));
    // 59 is the fixed part of 40 plus paths of 12 and 7 bytes; the final 2 is ACP_FILE_SYSCFG in
    // lparam.
    kvn::ByteWriter want = AcpImageStart(ACP_REQUEST_FILETRANSFER, 59, 0x00CC0FFE, 2);
    for (uint32_t w : {12u, 7u, 0x8000u, 0x9001u})
        want.u32le(w);
    want.bytes(std::string_view("kvserver.dattmp.dat"));
    EXPECT_EQ(req->Image(), want.data());
    EXPECT_EQ(req->GetSourcePath(), "kvserver.dat");
    EXPECT_EQ(req->GetDestPath(), "tmp.dat");

    // Path lengths whose sum wraps 32 bits are not read.
    kvn::ByteWriter bad = AcpImageStart(ACP_REQUEST_FILETRANSFER, 44, 0, 1);
    // In 32 bits 0xFFFFFFFE + 4 would wrap to 2, and 40 + 2 would seem to fit in the 44 bytes.
    for (uint32_t w : {0xFFFFFFFEu, 4u, 0u, 0u})
        bad.u32le(w);
    bad.bytes(std::string_view("path"));
    AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, bad.data(), 1, 18));
    auto* received = dynamic_cast<CAcpFileRequest*>(msg.get());
    ASSERT_NE(received, nullptr);
    EXPECT_FALSE(received->IsComplete());
    EXPECT_EQ(received->GetDestPath(), "");
}

TEST_F(AcpFileTransfer, ResponseCarriesTheCallersFile)
{
    const std::string content(1000, 'k');
    const std::string local = Write("kvuser.dat", content);
    const std::string src(20, 's'), dst(30, 'd');
    AcpPtr<CAcpFileRequest> req(CAcpFileRequest::Create(0x00CD0FFE, ACP_FILE_USERCFG, src, dst));
    AcpPtr<CAcpFileResponse> resp(CAcpFileResponse::Create(ACP_FILE_READ_SOURCE, *req, "", local));
    ASSERT_TRUE(resp);
    // 52 fixed bytes + 20 + 30 for the paths + 0 for the reason + 1000 for the file.
    EXPECT_EQ(resp->cbLength, 1102u);
    EXPECT_EQ(resp->hAcp, 0x00CD0FFEu);
    EXPECT_EQ(resp->lparam, uint32_t{ACP_FILE_USERCFG});
    kvn::ByteWriter head = AcpImageStart(ACP_RESPONSE_FILETRANSFER, 1102, 0x00CD0FFE, 1);
    // The request to read went in as status 0 and must come out as 2. The closing 0 is the length
    // of the empty reason.
    for (uint32_t w : {2u, 20u, 30u, 1000u, 0x8000u, 0x9001u, 0u})
        head.u32le(w);
    const std::vector<uint8_t> image = resp->Image();
    EXPECT_TRUE(std::equal(head.data().begin(), head.data().end(), image.begin()));
    EXPECT_EQ(AcpAsText(std::span(image).subspan(52, 50)), src + dst);
    EXPECT_EQ(AcpAsText(std::span(image).subspan(102)), content);
    EXPECT_EQ(AcpAsText(resp->GetFile()), content);
    EXPECT_EQ(resp->GetDestPath(), dst);

    // Saving goes to the file the caller names, never to the wire's path.
    const std::string saved = (m_dir / "saved.dat").string();
    ASSERT_TRUE(resp->Save(saved));
    EXPECT_EQ(Read(saved), content);
    // dst is a relative name, so this looks in the working directory, where a save that followed
    // the wire's path would have put the file.
    EXPECT_FALSE(fs::exists(dst));
}

TEST_F(AcpFileTransfer, StatusesWithoutAFile)
{
    const std::string empty = Write("empty.dat", "");
    AcpPtr<CAcpFileResponse> e(CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, 0, "src", "dest", "", 0x8000, 0x9001,
                                                        empty));
    EXPECT_EQ(e->GetStatus(), uint32_t{ACP_FILE_EMPTY});
    // The paths still travel when the file does not: 3 bytes for "src" and 4 for "dest".
    EXPECT_EQ(e->cbLength, 52u + 3 + 4);
    EXPECT_FALSE(e->Save((m_dir / "x").string()));

    AcpPtr<CAcpFileResponse> missing(CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, 0, "src", "dest", "", 0x8000,
                                                              0x9001, (m_dir / "none").string()));
    EXPECT_EQ(missing->GetStatus(), uint32_t{ACP_FILE_OPEN_FAILED});
    EXPECT_EQ(missing->GetFileLength(), 0u);

    // The local file named here is the empty one. Had Create opened it, the status would have
    // become 5 instead of staying 6.
    AcpPtr<CAcpFileResponse> locked(CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, ACP_FILE_LOCKED, "src", "dest",
                                                             "OPERATOR2", 0x8000, 0x9001, empty));
    EXPECT_EQ(locked->GetReasonText(), "OPERATOR2");
    EXPECT_EQ(locked->cbLength, 52u + 3 + 4 + 9);
    EXPECT_TRUE(locked->GetFile().empty());
    EXPECT_FALSE(locked->Save((m_dir / "x").string()));
    EXPECT_FALSE(fs::exists(m_dir / "x"));

    // Status 2 with an empty destination path is not saved.
    const std::string local = Write("cfg.dat", "data");
    AcpPtr<CAcpFileResponse> noDest(CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, 0, "src", "", "", 0x8000, 0x9001,
                                                             local));
    EXPECT_EQ(noDest->GetStatus(), uint32_t{ACP_FILE_FOLLOWS});
    EXPECT_FALSE(noDest->Save((m_dir / "x").string()));
}

TEST_F(AcpFileTransfer, FailedSaveKeepsTheOldFile)
{
    const std::string local = Write("cfg.dat", "new configuration");
    AcpPtr<CAcpFileResponse> resp(
        CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, 0, "src", "dest", "", 0x8000, 0x9001, local));
    // The temporary copy is made beside the target, so a missing directory makes the save fail.
    EXPECT_FALSE(resp->Save((m_dir / "no-such-dir" / "cfg.dat").string()));

    // Without the create bit the destination must exist.
    AcpPtr<CAcpFileResponse> noCreate(
        CAcpFileResponse::Create(1, ACP_FILE_SYSCFG, 0, "src", "dest", "", 0x8000, ACP_FILEMODE_WRITE, local));
    EXPECT_FALSE(noCreate->Save((m_dir / "absent.dat").string()));
    // The old text has 32 characters and the new one 17, so overwriting in place without
    // truncating would leave a tail that the comparison below catches.
    const std::string old = Write("old.dat", "old configuration that is longer");
    ASSERT_TRUE(noCreate->Save(old));
    EXPECT_EQ(Read(old), "new configuration");
    // Only cfg.dat and old.dat may remain: neither the refused saves nor the successful one may
    // leave a temporary copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir), fs::directory_iterator()), 2);
}

TEST_F(AcpFileTransfer, LengthsThatDoNotFit)
{
    // Every image is 56 bytes long, 52 fixed and 4 of body. The first case needs 52 + 1 + 1 + 3 =
    // 57. The other two would pass in 32-bit sums: 1 + 1 + 0xFFFFFFFF wraps to 1, and 0x80000000
    // twice plus 2 wraps to 2.
    struct Case {
        const char* name;
        uint32_t src, dst, file, reason;
    } cases[] = {
        {"file one byte long", 1, 1, 3, 0},
        {"reason wraps", 1, 1, 0, 0xFFFFFFFF},
        {"sum wraps", 0x80000000, 0x80000000, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kvn::ByteWriter w = AcpImageStart(ACP_RESPONSE_FILETRANSFER, 56, 0, 1);
        // The reason's length goes last, as in the wire's fixed part, not in the order of the
        // body.
        for (uint32_t v : {2u, c.src, c.dst, c.file, 0u, 0x9001u, c.reason})
            w.u32le(v);
        w.bytes(std::string_view("abcd"));
        AcpPtr<CAcpBuf> msg(CAcpBuf::CreateFromImage(nullptr, w.data(), 1, 18));
        auto* resp = dynamic_cast<CAcpFileResponse*>(msg.get());
        ASSERT_NE(resp, nullptr);
        EXPECT_FALSE(resp->IsComplete());
        EXPECT_TRUE(resp->GetFile().empty());
        EXPECT_EQ(resp->GetDestPath(), "");
        EXPECT_FALSE(resp->Save((m_dir / "x").string()));
    }
}

} // namespace
