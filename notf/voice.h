#pragma once
// CVoice: the server's binding of the voice library. The notification
// manager makes the one binding at its start; every REXX voice function asks
// CNotfMgr::BindVoice for it before each voice operation. The library
// itself and the forwarding members come with the voice library; until then
// no library can be loaded and every voice function reports it missing.
//
// The binding lives as long as the process: a script's voice function that
// holds it while the component stops never reaches a freed object (from
// the stop on, BindVoice hands it out no more).
class CVoice {
public:
    static CVoice& Instance();

    CVoice() = default;
    virtual ~CVoice() = default;
    CVoice(const CVoice&) = delete;
    CVoice& operator=(const CVoice&) = delete;

    // Loads the library on the first successful call; false while it cannot
    // be loaded (tried again by the next call).
    virtual bool LoadVoice();
    bool IsLoaded() const { return m_bLoaded; }

protected:
    bool m_bLoaded = false;
};
