// The session tests' emulator plug-in, built under the VT library's file name
// and entry prefix into a folder of its own (another library's name and
// prefix through TEST_PLUGIN_PREFIX: the 3151's, for the serial session). Host bytes are commands:
//   printable   the character at the cursor, cursor + 1      -> 0x02
//   ESC hi lo   cursor to cell (hi << 8 | lo)               -> 0x10
//   '\n'        the line ends (last line kept)              -> 0x08
//   0x01        error text "bad byte"                       -> 0x04
//   0x07        bell                                        -> 0x10
//   0x0C        clear screen through the session            -> 0x02
//   0x0E        cursor onto the cell count (out of bounds)  -> 0x10
//   0x0F        scroll request                              -> 0x40
// Keys: each key's low byte goes to the device; 'S' -> 2, 'C' -> 8, 'D' ->
// 128, 'F' -> 64, '3' -> 3; the four cursor keys move the cursor -> 8.
// A click writes "M" and the click's low byte to the device -> 0.
#include "emul2/emul_plugin.h"

#include <atomic>
#include <cstring>

namespace {

class CTestEmul : public CEmul2 {
public:
    int Process() override
    {
        CEmulBase* s = m_pEmul;
        const uint8_t b = static_cast<uint8_t>(s->m_nProcessChar);
        if (m_nState == 1) {
            m_nWork1 = b;
            m_nState = 2;
            return 0;
        }
        if (m_nState == 2) {
            m_nState = 0;
            m_iLoc = (m_nWork1 << 8) | b;
            s->m_iCursor = m_iLoc;
            return 0x10;
        }
        switch (b) {
        case 0x1B:
            m_nState = 1;
            return 0;
        case '\n':
            m_iLineCol = 0;
            return 0x08;
        case 0x01:
            s->m_strErrorText = "bad byte";
            return 0x04;
        case 0x07:
            s->m_bBell = 1;
            return 0x10;
        case 0x0C:
            if (m_pfnClearScreen)
                m_pfnClearScreen(s);
            m_iLoc = 0;
            return 0x02;
        case 0x0E:
            s->m_iCursor = s->m_nCells;
            return 0x10;
        case 0x0F:
            return 0x40;
        default:
            break;
        }
        if (m_iLoc >= 0 && m_iLoc < s->m_nCells)
            s->m_arrCells[static_cast<size_t>(m_iLoc)] = (static_cast<uint32_t>(s->m_wDefaultAttr) << 16) | b;
        if (m_iLineCol < EMUL_LAST_LINE_MAX - 1) {
            s->fe.cLastLine[m_iLineCol++] = static_cast<char>(b);
            s->fe.cLastLine[m_iLineCol] = '\0';
        }
        m_iLoc = (m_iLoc + 1) % s->m_nCells;
        s->m_iCursor = m_iLoc;
        return 0x02;
    }

    int Keyput(int key, int) override
    {
        const uint8_t b = static_cast<uint8_t>(key & 0xFF);
        if (m_pfnDeviceWrite)
            m_pfnDeviceWrite(m_pEmul, &b, 1);
        switch (key) {
        case 'S':
            return 2;
        case 'C':
            return 8;
        case 'D':
            return 128;
        case 'F':
            return 64;
        case '3':
            return 3;
        case 0xE0C6:
            m_iLoc -= LINE_LEN;
            return 8;
        case 0xE0C7:
            m_iLoc += LINE_LEN;
            return 8;
        case 0xE0C8:
            m_iLoc -= 1;
            return 8;
        case 0xE0C9:
            m_iLoc += 1;
            return 8;
        default:
            return 0;
        }
    }

    int MouseClick(int click, int) override
    {
        const uint8_t bytes[2] = {'M', static_cast<uint8_t>(click & 0xFF)};
        if (m_pfnDeviceWrite)
            m_pfnDeviceWrite(m_pEmul, bytes, 2);
        return 0;
    }
};

} // namespace

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))
#ifndef TEST_PLUGIN_PREFIX
#define TEST_PLUGIN_PREFIX vt_
#endif
#define TEST_CAT2(a, b) a##b
#define TEST_CAT(a, b) TEST_CAT2(a, b)
#define TEST_ENTRY(name) TEST_CAT(TEST_PLUGIN_PREFIX, name)

namespace {
std::atomic<int> g_nCursorHookCalls{0}; // the reader thread counts, the test reads
} // namespace

TEST_EXPORT int TEST_ENTRY(version)()
{
    return EMUL_INTERFACE_VERSION;
}

TEST_EXPORT int TEST_ENTRY(SetLog)(CLogFile* log)
{
    return kvn::emul::SetLog(log);
}

TEST_EXPORT int TEST_ENTRY(SetProfile)(IEmulProfile* profile)
{
    return kvn::emul::SetProfile(profile);
}

TEST_EXPORT int TEST_ENTRY(SetKvnOs)(IEmulOs* os)
{
    return kvn::emul::SetKvnOs(os);
}

TEST_EXPORT int TEST_ENTRY(new)(CEmulBase* session)
{
    KVN_EMUL_GUARD(-1, return kvn::emul::AttachNew(session, new CTestEmul, "Test ready.", "Test"))
}

TEST_EXPORT int TEST_ENTRY(process)(CEmulBase* session)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Process(session))
}

TEST_EXPORT int TEST_ENTRY(keyput)(CEmulBase* session, int key)
{
    KVN_EMUL_GUARD(0, return kvn::emul::Keyput(session, key, true))
}

TEST_EXPORT int TEST_ENTRY(mouseclick)(CEmulBase* session, int click)
{
    KVN_EMUL_GUARD(0, return kvn::emul::MouseClick(session, click, true))
}

TEST_EXPORT int TEST_ENTRY(report)(CEmulBase*, int)
{
    return 0;
}

TEST_EXPORT int TEST_ENTRY(giveDevice)(CEmulBase* session, PfnEmulDeviceWrite write)
{
    return kvn::emul::GiveDevice(session, write);
}

TEST_EXPORT int TEST_ENTRY(giveFn)(CEmulBase* session, PfnEmulClearScreen clear, PfnEmulNewLine newLine)
{
    return kvn::emul::GiveFn(session, clear, newLine);
}

// The cursor entries of the 3151 family: set-buffer-cursor counts its calls
// (the tests read the count through TestCursorHookCalls).
TEST_EXPORT int TEST_ENTRY(SetBufferCur)(CEmulBase*)
{
    return ++g_nCursorHookCalls;
}

TEST_EXPORT int TEST_ENTRY(ShowCursorPos)(CEmulBase*)
{
    return 0;
}

TEST_EXPORT int TEST_ENTRY(TestCursorHookCalls)()
{
    return g_nCursorHookCalls;
}
