// Voice functions: each converts its arguments by its form (the shorter
// forms work on line 1), asks for the voice binding, makes one library call
// and returns the library's code (-99 while the library is not available).
#include "rexx/rexx_conventions.h"
#include "rexx/rexx_functions.h"
#include "rexx/rexx_runtime.h"
#include "rexx/functions/rexx_voice.h"

#include "log/trace.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Atomic because one thread stores the binder while scripts' interpreter threads load it. It
// starts null, so until a binder is set the functions with a library operation put -99 in their
// result.
std::atomic<RexxVoiceBinder> s_binder{nullptr};

constexpr int kNotAvailable = -99;
// Sent by KvnVoiceRecord and KvnVoiceSpeak when the script's form carries no speed argument.
constexpr char kDefaultSpeed[] = "adpcm24";

// Converts one argument and narrows it to the 32 bits the library's interface takes. Trailing text
// is tolerated: the tests pass "3x" and the library gets 3. The index is not checked here, so call
// it only after Begin has accepted the argument count.
int32_t Number(PRXSTRING argv, ULONG i)
{
    return static_cast<int32_t>(rxstring_to_long(argv[i]));
}

// The common steps before the library call: 0 with the binding, or the code
// to return (the result set to -99 when there is no binding).
ULONG Begin(CTrace& trace, const RexxCall& call, RexxArgCount count, IRexxVoice*& voice)
{
    // The count is tested before anything else, so a call with the wrong number of arguments
    // reaches neither the binder nor the library.
    if (const ULONG rc = BeginRexxCall(trace, call, count); rc != REXX_VALID_CALL)
        return rc;
    // Without a run time the calling thread runs no script, and the call is refused as incorrect
    // even when there is no binding either.
    if (!::GetRexxRunTime())
        return REXX_INCORRECT_CALL;
    // Asked again on each call and not kept, because the answer may change when the library
    // becomes available or goes away.
    voice = BindRexxVoice();
    if (!voice) {
        // The missing library is a value for the script, not a failed call: this path returns
        // REXX_VALID_CALL with voice still null. A handler must therefore test both the code and
        // the pointer before it calls the library.
        set_return_int(call.result, kNotAvailable);
        return call.result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
    }
    return REXX_VALID_CALL;
}

// Puts a number in the result string and gives the interpreter its return code. A result left with
// a null strptr is reported as exhausted resources, so the script does not read a missing string
// as an answer.
ULONG Result(PRXSTRING result, int32_t code)
{
    set_return_int(result, code);
    return result->strptr ? REXX_VALID_CALL : REXX_RESOURCES_EXHAUSTED;
}

// The functions with no library operation: -1 whatever the arguments.
ULONG NoOperation(CTrace& trace, const RexxCall& call)
{
    // The upper limit is the largest ULONG, so no argument count is refused. The binder is not
    // asked on this path, which is why the answer is the same with and without the library.
    if (const ULONG rc = BeginRexxCall(trace, call, RexxArgCount::Range(0, ~ULONG{0})); rc != REXX_VALID_CALL)
        return rc;
    if (!::GetRexxRunTime())
        return REXX_INCORRECT_CALL;
    return Result(call.result, -1);
}

} // namespace

void SetRexxVoiceBinder(RexxVoiceBinder binder)
{
    // Takes effect from the next BindRexxVoice call; a handler that already has its binding goes
    // on with it.
    s_binder = binder;
}

IRexxVoice* BindRexxVoice()
{
    // Loaded once into a local: with a second load, a null stored between the test and the call
    // would be called.
    const RexxVoiceBinder binder = s_binder.load();
    return binder ? binder() : nullptr;
}

#define KVN_VOICE_HANDLER(handler) \
    APIRET APIENTRY handler(PCSZ name, ULONG argc, PRXSTRING argv, PCSZ queue, PRXSTRING result)

KVN_VOICE_HANDLER(KvnVoiceInit)
{
    // Also declares the trace object that is handed on to Begin below.
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceInit");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    // A valid call with a null voice already holds -99 in its result, so it returns at once like
    // an error does.
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(0, 1), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    return Result(result, voice->KvnVoiceInit(argc == 1 ? Number(argv, 0) : 1));
}

KVN_VOICE_HANDLER(KvnVoiceHangup)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceHangup");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(0, 1), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    return Result(result, voice->KvnVoiceHangup(argc == 1 ? Number(argv, 0) : 1));
}

KVN_VOICE_HANDLER(KvnVoiceAnswer)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceAnswer");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 3), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    // Index of the first argument after the optional line. With "30", "2" it is 0 and the line is
    // 1; with "4", "30", "2" it is 1 and the line is 4.
    const ULONG first = argc == 3 ? 1 : 0;
    return Result(result, voice->KvnVoiceAnswer(argc == 3 ? Number(argv, 0) : 1, Number(argv, first),
                                                Number(argv, first + 1)));
}

KVN_VOICE_HANDLER(KvnVoiceDial)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceDial");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 3), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    const ULONG first = argc == 3 ? 1 : 0;
    // Kept in a local so that the text lives until the library call returns. An empty argument
    // reaches the library as null, not as an empty string.
    const auto number = rxstring_to_text(argv[first]);
    return Result(result, voice->KvnVoiceDial(argc == 3 ? Number(argv, 0) : 1, number.get(), Number(argv, first + 1)));
}

KVN_VOICE_HANDLER(KvnVoiceBeep)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceBeep");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 3), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    const ULONG first = argc == 3 ? 1 : 0;
    return Result(result, voice->KvnVoiceBeep(argc == 3 ? Number(argv, 0) : 1, Number(argv, first),
                                              Number(argv, first + 1)));
}

KVN_VOICE_HANDLER(KvnVoiceGetTones)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceGetTones");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(3, 4), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    const ULONG first = argc == 4 ? 1 : 0;
    // A maximum the script chooses is kept within a result's length.
    long maximum = rxstring_to_long(argv[first]);
    // Clamped before it is used as a buffer size and narrowed to 32 bits: -3 becomes 0 and 99999
    // becomes REXX_RESULT_MAX, which the tests show as 65535.
    maximum = maximum < 0 ? 0 : maximum > static_cast<long>(REXX_RESULT_MAX) ? static_cast<long>(REXX_RESULT_MAX)
                                                                                : maximum;
    // The extra byte is for the terminator the library may write after the last digit. make_unique
    // zeroes the array, so a library that writes nothing yields an empty string.
    auto digits = std::make_unique<char[]>(static_cast<size_t>(maximum) + 1);
    const auto endTones = rxstring_to_text(argv[first + 1]);
    const int32_t code = voice->KvnVoiceGetTones(argc == 4 ? Number(argv, 0) : 1, static_cast<int32_t>(maximum),
                                                 endTones.get(), Number(argv, first + 2), digits.get());
    // Digits are returned only for code 0; with another code the buffer is ignored and the script
    // gets the number.
    if (code != 0)
        return Result(result, code);
    // The length search stops at maximum, so a completely filled buffer is not read past its
    // digits, and a maximum of 0 gives an empty result.
    return SetReturnText(result, std::string_view(digits.get(), ::strnlen(digits.get(), static_cast<size_t>(maximum))));
}

KVN_VOICE_HANDLER(KvnVoiceRecord)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceRecord");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(3, 5), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    // line, file, length, reserved[, speed] / file, length, reserved
    const ULONG first = argc == 3 ? 0 : 1;
    // For "2", "msg.vox", "10", "0", "PCMM64" first is 1: file at 1, length at 2, reserved at 3
    // and speed at 4. With three arguments everything moves down by one and the line is 1.
    const auto file = rxstring_to_text(argv[first]);
    // The argument count decides between this text and the default, not the text itself, so an
    // empty fifth argument is not replaced by the default speed.
    const auto speed = argc == 5 ? rxstring_to_text(argv[4]) : nullptr;
    return Result(result, voice->KvnVoiceRecord(argc == 3 ? 1 : Number(argv, 0), file.get(), Number(argv, first + 1),
                                                Number(argv, first + 2), argc == 5 ? speed.get() : kDefaultSpeed));
}

KVN_VOICE_HANDLER(KvnVoiceSpeak)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceSpeak");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 4), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    // line, file, reserved[, speed] / file, reserved
    const ULONG first = argc == 2 ? 0 : 1;
    // The two-argument form starts with the file; in the longer forms the line comes first and the
    // speed, if given, is the fourth argument.
    const auto file = rxstring_to_text(argv[first]);
    const auto speed = argc == 4 ? rxstring_to_text(argv[3]) : nullptr;
    return Result(result, voice->KvnVoiceSpeak(argc == 2 ? 1 : Number(argv, 0), file.get(), Number(argv, first + 1),
                                               argc == 4 ? speed.get() : kDefaultSpeed));
}

KVN_VOICE_HANDLER(KvnTTSFile)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTTSFile");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 3), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    // The text-to-speech functions have no form without a line: argument 0 is the line for two and
    // for three arguments.
    const auto file = rxstring_to_text(argv[1]);
    // Missing options go to the library as null; unlike the speed they have no default here.
    const auto options = argc == 3 ? rxstring_to_text(argv[2]) : nullptr;
    return Result(result, voice->KvnTTSFile(Number(argv, 0), file.get(), options.get()));
}

KVN_VOICE_HANDLER(KvnTTSString)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnTTSString");
    const RexxCall call{name, argc, argv, queue, result};
    IRexxVoice* voice = nullptr;
    if (const ULONG rc = Begin(trace, call, RexxArgCount::Range(2, 3), voice); rc != REXX_VALID_CALL || !voice)
        return rc;
    const auto text = rxstring_to_text(argv[1]);
    const auto options = argc == 3 ? rxstring_to_text(argv[2]) : nullptr;
    return Result(result, voice->KvnTTSString(Number(argv, 0), text.get(), options.get()));
}

KVN_VOICE_HANDLER(KvnVoiceSpeaker)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceSpeaker");
    return NoOperation(trace, RexxCall{name, argc, argv, queue, result});
}

KVN_VOICE_HANDLER(KvnVoiceFind)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceFind");
    return NoOperation(trace, RexxCall{name, argc, argv, queue, result});
}

KVN_VOICE_HANDLER(KvnVoiceFree)
{
    KVN_TRACE(TRACE_MASK_REXX, "::KvnVoiceFree");
    return NoOperation(trace, RexxCall{name, argc, argv, queue, result});
}
