#pragma once
// The voice board interface in C types of our own: what the voice library
// asks of a board's channels (open by name, hook, dialling with call
// analysis, rings, tones, playing and recording files with a format block,
// collecting digits, termination reasons, board facts) and the tone-set file
// and board-driver checks. libkvvoicebrd.so implements it over simulated
// boards; the voice library links it in place of the board libraries.
//
// Simulated boards and lines come from the definition file named by
// $KVN_VOICESIM_FILE (no file: no board driver). The file is read again
// whenever its text changes, which restarts every line's script. One
// statement a line (a line that starts with '#' is a comment); <line> is a line number (1-32)
// or a channel name ("dxxxB1C2"):
//   board <b> <type>        board b (1-8) with four channels; type "D/20",
//                           "D/21", "D/40", "D/41" or a product code
//   tsf <code>              the tone-set file status (default 0)
//   dial <line> <outcome>...  results of the analysed dials in turn: busy,
//                           noanswer, noringback, intercept, interrupted,
//                           nodialtone, fax, caerror, error, connect:<type>
//                           (connection type 1-4); then connect:3
//   status <line> <value>...  line status readings in turn, the last one
//                           repeats (default 0)
//   rings <line> <count>    rings that come to each wait (default 0)
//   ringerror <line> <code> each wait fails with this last error
//   digits <line> <keys>    keys the caller presses, taken by digit
//                           collection in order
//   play <line> <end>...    how plays (files, tones, speech) end in turn: end,
//                           digit, hangup, nonsilence; then end
//   record <line> <end> <tenths>...  how recordings end in turn: key or
//                           hangup after that many tenths of a second,
//                           maxtime; then maxtime (at most an hour)
//   fail <line> <op>        the operation fails: open hook dial play record
//                           getdig clrdig deltones initcallp
//   ttsrefuse <function>    the speech engine refuses the call: open volume
//                           rate pitch voice context speak
// Every operation a line receives is appended as one line to the record
// file, the definition's name with ".record" added.
#include <cstdint>

extern "C" {

enum : int32_t {
    VB_ONHOOK = 0,
    VB_OFFHOOK = 1,
};

// Dial modes.
enum : int32_t {
    VB_DIAL_PLAIN = 0,
    VB_DIAL_ANALYSIS = 1,
};

// Results of an analysed dial.
enum : int32_t {
    VB_CR_BUSY = 7,
    VB_CR_NOANSWER = 8,
    VB_CR_NORINGBACK = 9,
    VB_CR_CONNECTED = 10,
    VB_CR_INTERCEPT = 11,
    VB_CR_INTERRUPTED = 12,
    VB_CR_NODIALTONE = 17,
    VB_CR_FAX = 18,
    VB_CR_ERROR = 256,
};

// Line status bit: the line is silent.
inline constexpr int32_t VB_LS_SILENCE = 0x80;

// Last errors of a channel.
enum : int32_t {
    VB_ERR_SYSTEM = 1,
    VB_ERR_TIMEOUT = 3,
    VB_ERR_BADPARM = 6,
    VB_ERR_NOCHANNEL = 9,
    VB_ERR_FILE = 10,
    VB_ERR_FAILED = 11,
};

// A termination list entry: type, condition, length, flags.
enum : uint32_t {
    VB_TPT_CONT = 1, // more entries follow
    VB_TPT_END = 4,  // the last entry
};
enum : uint32_t {
    VB_TC_MAXDIGITS = 1,   // length: number of digits
    VB_TC_NONSILENCE = 3,  // length: tenths of a second of sound
    VB_TC_LOOPDROP = 4,    // the caller hung up
    VB_TC_MAXTIME = 6,     // length: tenths of a second
    VB_TC_DIGITMASK = 7,   // length: key mask
};
struct VbTermination {
    uint32_t type;
    uint32_t condition;
    uint32_t length;
    uint32_t flags;
};

// Key mask bits: '1' to '9' are 1 << key, '0' 0x400.
inline constexpr uint32_t VB_KEY_STAR = 0x0800;
inline constexpr uint32_t VB_KEY_POUND = 0x1000;

// Termination reasons (bits).
enum : int32_t {
    VB_TM_MAXDIGITS = 0x01,
    VB_TM_NONSILENCE = 0x04,
    VB_TM_LOOPDROP = 0x08,
    VB_TM_MAXTIME = 0x20,
    VB_TM_DIGIT = 0x40,
    VB_TM_USERSTOP = 0x100,
    VB_TM_ENDOFDATA = 0x200,
};

// The call-analysis block: field n is field[n]; 50 and 51 hold 8-bit values.
inline constexpr int VB_CA_FIELDS = 54;
struct VbCallAnalysis {
    uint16_t field[VB_CA_FIELDS];
};

// A generated tone.
struct VbTone {
    int32_t freq1;
    int32_t freq2;
    int32_t amp1;
    int32_t amp2;
    int32_t duration; // board units of 10 ms
};

// A voice file's format.
struct VbFormat {
    int32_t mode;          // play mode word
    int32_t dataFormat;    // 1 ADPCM, 3 A-law, 7 mu-law
    int32_t sampling;      // 48 (6 kHz) or 64 (8 kHz)
    int32_t bitsPerSample; // 4 or 8
};

// The board driver: 0 present, -1 absent.
int32_t vb_driver_check(void);
// The tone-set file status.
int32_t vb_tsf_status(void);

// A channel handle (above 0), or -1.
int32_t vb_open(const char* name);
int32_t vb_close(int32_t ch);
int32_t vb_stop(int32_t ch);
int32_t vb_sethook(int32_t ch, int32_t state);
int32_t vb_clrdigbuf(int32_t ch);
void vb_clrtpt(VbTermination* list, int32_t count);
void vb_clrcap(VbCallAnalysis* cap);
int32_t vb_initcallp(int32_t ch);
int32_t vb_deltones(int32_t ch);
// Plain: 0 once the digits are sent. Analysis: a VB_CR_ result. -1 on error.
int32_t vb_dial(int32_t ch, const char* digits, const VbCallAnalysis* cap, int32_t mode);
// After a connect: 1 cadence break, 2 loop current, 3 voice, 4 answering
// machine.
int32_t vb_conntype(int32_t ch);
int32_t vb_linest(int32_t ch);
// Waits for rings with a time-out in seconds and sets the hook state when
// they came: 0, or -1 with the last error set.
int32_t vb_wtring(int32_t ch, int32_t rings, int32_t hookState, int32_t timeout);
void vb_bldtone(VbTone* tone, int32_t freq1, int32_t freq2, int32_t amp1, int32_t amp2, int32_t duration);
int32_t vb_playtone(int32_t ch, const VbTone* tone, const VbTermination* list);
int32_t vb_playfile(int32_t ch, const char* path, const VbFormat* format, const VbTermination* list);
int32_t vb_recordfile(int32_t ch, const char* path, const VbFormat* format, const VbTermination* list);
// Collected digits into out (size with its zero): their count, or -1.
int32_t vb_getdig(int32_t ch, const VbTermination* list, char* out, int32_t size);
// Why the last play, record or collection ended.
int32_t vb_termmsk(int32_t ch);
const char* vb_boardname(int32_t ch);
int32_t vb_product(int32_t ch);
int32_t vb_lasterr(int32_t ch);
const char* vb_errmsg(int32_t ch);

// ---- For the simulated speech engine ----
// Whether the engine refuses the named function.
int32_t vbsim_tts_refuses(const char* function);
// Speaks on the channel as a play: 0, or -1 when the play cannot run.
int32_t vbsim_speak(int32_t ch, const char* what, const VbTermination* list);
// Appends one line to the record file.
void vbsim_record(const char* text);

// ---- For tests ----
// The next play, record or collection on the channel waits until released.
void vbsim_hold(const char* name);
// Waits up to ms until an operation waits on the channel's hold.
int32_t vbsim_wait_held(const char* name, int32_t ms);
void vbsim_release(const char* name);

} // extern "C"
