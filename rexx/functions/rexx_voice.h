#pragma once
// IRexxVoice: what the REXX voice functions reach of the voice library's
// binding (the notification component's CVoice). The functions ask for the
// binding before each voice operation; the component hands over its binder
// at its start. Each member returns the library's code unchanged.
#include <cstdint>

class IRexxVoice {
public:
    virtual ~IRexxVoice() = default;
    virtual int32_t KvnVoiceInit(int32_t line) = 0;
    virtual int32_t KvnVoiceDial(int32_t line, const char* number, int32_t rings) = 0;
    virtual int32_t KvnVoiceAnswer(int32_t line, int32_t timeout, int32_t rings) = 0;
    virtual int32_t KvnVoiceHangup(int32_t line) = 0;
    virtual int32_t KvnVoiceBeep(int32_t line, int32_t beeps, int32_t tone) = 0;
    virtual int32_t KvnVoiceRecord(int32_t line, const char* file, int32_t length, int32_t reserved,
                                   const char* speed) = 0;
    virtual int32_t KvnVoiceSpeak(int32_t line, const char* file, int32_t reserved, const char* speed) = 0;
    // out holds at least maximum + 1 bytes.
    virtual int32_t KvnVoiceGetTones(int32_t line, int32_t maximum, const char* endTones, int32_t wait,
                                     char* out) = 0;
    virtual int32_t KvnTTSFile(int32_t line, const char* file, const char* options) = 0;
    virtual int32_t KvnTTSString(int32_t line, const char* text, const char* options) = 0;
};

// The binding when the voice library is loaded or can be loaded now, else
// null. Called on scripts' interpreter threads.
using RexxVoiceBinder = IRexxVoice* (*)();

// Sets the process's binder (null: no voice library can be had).
void SetRexxVoiceBinder(RexxVoiceBinder binder);
// The binder's answer; null without a binder.
IRexxVoice* BindRexxVoice();
