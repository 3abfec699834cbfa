// Saving a screen: generated names, the file's bytes, the writer and the
// shared save directory.
#include "consol/consol_test_support.h"
#include "consol/host_session_doc.h"
#include "consol/screen_save.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>

namespace {

using namespace consoltest;
using namespace kvn::consol;
namespace fs = std::filesystem;

// mkdtemp fills in the X characters in place, so the template must be a writable array. An empty
// result means failure, which the caller asserts against.
std::string TempFolder()
{
    char tmpl[] = "/tmp/kvn_consol_XXXXXX";
    const char* dir = ::mkdtemp(tmpl);
    return dir ? dir : "";
}

std::string ReadAll(const std::string& path)
{
    // Binary mode keeps CR LF as written, so the comparison sees the exact bytes.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(ScreenSave, GeneratedNames)
{
    EXPECT_EQ(GenerateSaveFileName("", DocumentTitle("A B", "S:1"), 1234), "A_B_on_S_1_1234.txt");
    // Of the four underscores after "z", three replace "#", "%" and ";" and the fourth is the
    // separator before the tick.
    EXPECT_EQ(GenerateSaveFileName("", "x/y\\z#%;", 7), "x_y_z____7.txt");
    EXPECT_EQ(GenerateSaveFileName("given", "title", 9), "given_9.txt");
    const std::string name = GenerateSaveFileName("", "../../etc/passwd", 1);
    EXPECT_EQ(name.find('/'), std::string::npos) << "a title never makes a sub-folder";
}

TEST(ScreenSave, FileBytesOfA25x80Screen)
{
    CHostSessionDoc doc(nullptr, {});
    ASSERT_TRUE(doc.OnNewDocument(25, 80, 1, 0));
    std::span<uint32_t> cells = doc.Cells();
    for (uint32_t& c : cells)
        c = Cell('x');
    cells[0] = Cell('S', 0x0407); // hidden
    cells[1] = Cell(21);          // the section sign
    cells[2] = Cell(7);           // a control character
    cells[3] = Cell(0x82);        // e acute
    cells[4] = Cell(0);
    const std::string bytes = ScreenFileBytes(doc);
    // 25 * 80 = 2000 cells plus 24 line breaks of 2 bytes.
    ASSERT_EQ(bytes.size(), 2048u);
    // In order: the hidden cell, the section sign, the control character, e acute, the zero cell
    // and the first untouched "x".
    EXPECT_EQ(bytes.substr(0, 6), std::string(" \xA7 \xE9 x"));
    EXPECT_EQ(bytes.substr(80, 2), "\r\n");
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "xx") << "no line break after the last row";

    // OnNewDocument is not called here, so the document has no buffer.
    CHostSessionDoc none(nullptr, {});
    EXPECT_EQ(ScreenFileBytes(none), "");
}

TEST(ScreenSave, SaveMakesTheFolderAndSaveAsMovesIt)
{
    const std::string root = TempFolder();
    ASSERT_FALSE(root.empty());
    SetSaveDirectory(root + "/save");
    CHostSessionDoc doc(nullptr, {});
    ASSERT_TRUE(doc.OnNewDocument(2, 3, 1, 0));
    for (uint32_t& c : doc.Cells())
        c = Cell('q');
    std::string error;
    // The tick is passed in, which makes the generated name predictable.
    const std::string path = SaveScreen(doc, DocumentTitle("A B", "S:1"), 42, error);
    ASSERT_FALSE(path.empty()) << error;
    EXPECT_EQ(path, root + "/save/A_B_on_S_1_42.txt");
    EXPECT_EQ(ReadAll(path), "qqq\r\nqqq");

    ASSERT_TRUE(SaveScreenAs(doc, root + "/other.txt", error)) << error;
    // Save As moved the shared directory up from root/save to root.
    EXPECT_EQ(GetSaveDirectory(), root);
    TakeSaveDirectoryFrom("plain.txt");
    EXPECT_EQ(GetSaveDirectory(), root) << "a name without a folder leaves it";

    // A file that cannot be made: nothing is left behind and the error says why.
    EXPECT_FALSE(SaveScreenAs(doc, root + "/missing/x.txt", error));
    // The error text starts with the path, so the folder's name must appear in it.
    EXPECT_NE(error.find("missing"), std::string::npos);
    EXPECT_FALSE(fs::exists(root + "/missing/x.txt"));
    // A save folder that cannot be made (a file stands in its place).
    std::ofstream(root + "/blocker") << "x";
    // "blocker" is a regular file, so create_directories fails and SaveScreen returns before
    // writing.
    SetSaveDirectory(root + "/blocker/save");
    EXPECT_TRUE(SaveScreen(doc, "t", 1, error).empty());
    fs::remove_all(root);
    // The directory is shared by the whole process; clearing it keeps the removed folder from
    // leaking into later tests.
    SetSaveDirectory("");
}

} // namespace
