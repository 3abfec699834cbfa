#pragma once
// CVoice: the server's binding of the voice library ("KvVoice.dll"). The
// notification manager makes the one binding at its start; every REXX voice
// function asks CNotfMgr::BindVoice for it before each voice operation, and
// the first ask loads the library. Its thirteen entries are resolved up
// front: a library lacking one is not bound at all, and the next ask tries
// again. The library is never unloaded.
//
// The binding lives as long as the process: a script's voice function that
// holds it while the component stops never reaches a freed object (from
// the stop on, BindVoice hands it out no more). LoadVoice runs under a lock
// of its own, so two scripts' first voice calls never race on the entries.
#include "rexx/functions/rexx_voice.h"

#include <atomic>
#include <string>

class CVoice : public IRexxVoice {
public:
    static CVoice& Instance();

    CVoice() = default;
    ~CVoice() override = default;
    CVoice(const CVoice&) = delete;
    CVoice& operator=(const CVoice&) = delete;

    // Loads the library on the first successful call; false while it cannot
    // be loaded (tried again by the next call).
    virtual bool LoadVoice();
    bool IsLoaded() const { return m_bLoaded.load(); }

    // Forwarding members: the library's entries, their results unchanged.
    int32_t KvnVoiceInit(int32_t line) override;
    int32_t KvnVoiceDial(int32_t line, const char* number, int32_t rings) override;
    int32_t KvnVoiceAnswer(int32_t line, int32_t timeout, int32_t rings) override;
    int32_t KvnVoiceHangup(int32_t line) override;
    int32_t KvnVoiceBeep(int32_t line, int32_t beeps, int32_t tone) override;
    int32_t KvnVoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved,
                           const char* speed) override;
    int32_t KvnVoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed) override;
    int32_t KvnVoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait, char* out) override;
    int32_t KvnTTSFile(int32_t line, const char* file, const char* options) override;
    int32_t KvnTTSString(int32_t line, const char* text, const char* options) override;

    // Where the library is loaded from: the program's folder unless set
    // (tests).
    static void SetLibraryFolder(const std::string& folder);

protected:
    std::atomic<bool> m_bLoaded{false};
};
