#pragma once
// CKvnServerProfile: the server's keyword profile "kvsvrprf.txt": telnet
// front end switches, log overrides, TN3270E tolerances, REXX interpreter
// shut-down, alarm, Message Collector and logon options, the per-session
// lists the emulator plug-ins look up, and the keyboard-mapping files it
// reads by name. Read once at start; read-only afterwards.
#include "basui/kvn_profile.h"
#include "platform/tcp_socket.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace kvn {

// Where the lines of keyboard-mapping files go. The keyboard maps belong to
// the configuration model above the base services, so the program hands the
// profile its map builder before the profile is read.
class KeyboardMappingTarget {
public:
    virtual ~KeyboardMappingTarget() = default;
    // A file was opened: a new, empty map named after it.
    virtual void BeginKeyboardMap(const std::string& name) = 0;
    // One line of the file; true when it was taken.
    virtual bool AssignKeyboardMappingEntry(const std::string& keyword, const std::string& value) = 0;
    // The file was read to its end: the map joins the keyboard-map set.
    virtual void EndKeyboardMap() = 0;
};

} // namespace kvn

// One VT session's function-key map number (1 to 3).
struct CVKSessionFKMapEntry {
    std::string m_strSessionName;
    int32_t m_nMapNumber = 0;
};

// One TN3270E session's EBCDIC code page.
struct CTN3270SessionEbcdicCodePageEntry {
    std::string m_strSessionName;
    int32_t m_nCodePage = 0;
};

// A TN3270E session that does not use the default bind image setting.
struct CTN3270SessionBindImageFeatureEntry {
    std::string m_strSessionName;
};

class CKvnServerProfile : public CKvnProfile {
public:
    CKvnServerProfile();
    ~CKvnServerProfile() override;

    bool AssignEntry(const std::string& keyword, const std::string& value) override;

    bool AddVKSessionFKMapEntry(const std::string& value, std::string& sessionName, int32_t& mapNumber);
    bool AddTN3270SessionEbcdicCodePageEntry(const std::string& value, std::string& sessionName,
                                             int32_t& codePage);
    bool AddTN3270SessionBindImageFeatureEntry(const std::string& value, std::string& sessionName);

    // Lookups by session name (case-insensitive; the first entry wins):
    // the map number or code page, -1 when none.
    int32_t FindVKSessionFKMapEntry(const std::string& sessionName) const;
    int32_t FindTN3270SessionEbcdicCodePageEntry(const std::string& sessionName) const;
    bool FindTN3270SessionBindImageFeatureEntry(const std::string& sessionName) const;

    // 0 for a usable keyboard-mapping name (letters, digits, '_' and '-'),
    // 1 otherwise: the name becomes part of a file path.
    static int ValidateKeyboardMappingName(const std::string& name);
    // Reads the keyboard-mapping file of that name from the configuration
    // folder: 0 read, 2 empty file, 3 open or read failure.
    int ReadKeyboardMappingFile(const std::string& name);
    // One line of a keyboard-mapping file.
    bool AssignKeyboardMappingEntry(const std::string& keyword, const std::string& value);
    // The builder of the keyboard maps (nullptr: mapping-file lines are
    // reported and not taken). The target must outlive every read.
    static void SetKeyboardMappingTarget(kvn::KeyboardMappingTarget* target);

    static bool IsSupportedEbcdicCodePage(int32_t codePage);

    // Settings, with their defaults.
    int32_t m_nRexxVoiceVersion = 1;
    std::string m_strLogAppend = "NO";
    bool m_bCompressTcpipClients = false;
    int32_t m_nUserDisconnectWarningTimeout = 15;
    int32_t m_nTelnetListeningPort = -1;
    int32_t m_nTelnetClientConnections = 0; // 0 not set, 1 yes, 2 no
    int32_t m_nDuplicateLogons = 0;         // 0 not set, 1 yes, 2 no
    std::array<std::string, 4> m_strTelnetHotKey;
    int32_t m_nSend3270KeyboardDelay = -1;
    std::string m_strRxapiTerminateOption = "IMPLICIT";
    int32_t m_nRxapiTerminateDelay = 1;
    bool m_bAcceptReadPartitionFE = false;
    bool m_bAcceptSetBufferAddress10 = false;
    int32_t m_nLogTraceLevel = 0;      // 0 take the configuration's, 1..6
    int32_t m_nLogRecycleInterval = 0; // days, 0 not set
    int32_t m_nMaxLogSize = 0;         // MB, 0 not set
    std::vector<CVKSessionFKMapEntry> m_listVKSessionFKMap;
    std::vector<CTN3270SessionEbcdicCodePageEntry> m_listEbcdicCodePage;
    int32_t m_nDefaultEbcdicCodePage = 37;
    bool m_bBindImageFeature = true;
    std::vector<CTN3270SessionBindImageFeatureEntry> m_listBindImageSessions;
    int32_t m_nMsgCollectDisplaySize = 2;
    bool m_bMsgCollectKeys = false;
    int32_t m_nMsgCollectMaxLogSize = 0; // MB msgclect.log rolls at; 0: the server log's
    std::string m_strAlarmHost = "localhost";
    std::string m_strAlarmPrefix = "KVN_";
    int32_t m_nAlarmPort = 0;
    bool m_bAlarmXml = false;
    bool m_bAlarmLog = true;
    bool m_bServerCallsWindowsLogon = false;
    bool m_bAllowUserRexx = false;
    bool m_bAllowLogonChangePassword = true;
    int32_t m_nPeerPortNonZoPacket = 0;
    // The factory default administrator password, written by the installer
    // with the starter configuration; empty when none was installed.
    std::string m_strFactoryAdminPassword;
    // The PAM service that checks system-account logons and password
    // changes.
    std::string m_strPamServiceName = "kvserver";
    // Connections from the network before logon, and password guessing.
    int32_t m_nLogonTimeout = 150;             // s a connection may take to log on
    int32_t m_nMaxPendingLogons = 4096;        // connections waiting for logon, in all
    int32_t m_nMaxPendingLogonsPerAddress = 32; // of them from one client address
    // Connections before logon alive at once, waiting or ending, beyond
    // which every new one is closed at accept; 0: twice MAX_PENDING_LOGONS.
    int32_t m_nMaxConnectionsBeforeLogon = 0;
    // Connections before logon alive at once from known sources (an address
    // or pipe account that logged on since the start, or one a user's TCP/IP
    // restrictions name): a bound of their own, beside the strangers'.
    int32_t m_nKnownMaxConnectionsBeforeLogon = 256;
    // Strangers' connections that end before their logon is answered, a
    // minute from one source, before the source is closed at accept for a
    // while (0: never), and that while in s (doubling up to 600).
    int32_t m_nStrangerEndsBeforePenalty = 20;
    int32_t m_nStrangerPenaltySeconds = 10;
    int32_t m_nLogonFailureDelay = 1;          // s; doubles per failed logon up to 30; 0 none
    // Failed logons of one user id a minute before its tries from sources
    // not known for it are answered one at a time (0: never).
    int32_t m_nFailedLogonsBeforeIdPacing = 20;
    // Lines a minute that connections without a logon may write to the
    // server log, in all and from one source (log/log_line_limiter.h).
    int32_t m_nStrangerLogLines = 200;
    int32_t m_nStrangerLogLinesPerAddress = 20;
    // Lines a minute of failed logons, in all and of one user id (every
    // unknown id together counts as one); lines a minute of one logged-on
    // user's refused requests (log/keyed_line_limiter.h).
    int32_t m_nFailedLogonLogLines = 120;
    int32_t m_nFailedLogonLogLinesPerUser = 20;
    int32_t m_nUserRefusalLogLines = 60;
    // Message Collector connections held at once, in all and from one
    // sender address.
    int32_t m_nMcMaxConnections = 1000;
    int32_t m_nMcMaxConnectionsPerAddress = 100;
    // Stamped copies of earlier msgclect.bak files a roll keeps (0: none).
    static constexpr int32_t kDefaultMcLogCopies = 5;
    int32_t m_nMcLogCopies = kDefaultMcLogCopies;
    // MSGCOLLECT_ALLOWED_SENDERS: the addresses and prefixes the Message
    // Collector takes senders from; every keyword's entries add up. Not
    // given: any sender.
    bool m_bMcAllowedSendersGiven = false;
    std::vector<kvn::AddressPrefix> m_listMcAllowedSenders;
    // Descriptors the Message Collector and the peer listener leave to the
    // rest of the server: a connection that would take one of them is
    // closed at once (0: none kept).
    int32_t m_nDescriptorReserve = 256;
    // Whether the profile gave the bound of keyword (a valid value): a
    // bound the server lowers at start is logged when it was given.
    bool IsBoundGiven(const std::string& keyword) const { return m_setBoundsGiven.count(keyword) > 0; }
    std::set<std::string> m_setBoundsGiven;
    // Seconds an inbound peer link has to send its identification record.
    int32_t m_nPeerIdTimeout = 30;
    // Inbound peer links from one address at once.
    int32_t m_nMaxPeerLinksPerAddress = 64;
    // Scripts running at once that one peer link's EXEC records started,
    // and that belong to one user (its client's starts are refused beyond).
    int32_t m_nMaxScriptsPerPeerLink = 32;
    int32_t m_nMaxScriptsPerUser = 32;
    // What may wait to be sent to one client connection, and for how long.
    int32_t m_nMaxClientSendQueueKb = 8192;  // KB queued before the reader waits
    int32_t m_nClientSendQueueTimeout = 60;  // s a connection may stay over that bound
    int32_t m_nMaxQueuedKeysPerConnection = 16384; // keys one connection may have waiting for hosts
    int32_t m_nClientSendTimeout = 120;      // s a send may make no progress

    // Read by the log manager.
    int32_t GetLogTraceLevel() const { return m_nLogTraceLevel; }
    int32_t GetMaxLogSize() const { return m_nMaxLogSize; }
    int32_t GetLogRecycleInterval() const { return m_nLogRecycleInterval; }
    bool IsLogAppend() const { return m_strLogAppend == "YES"; }

    using Handler = bool (CKvnServerProfile::*)(const std::string& keyword, const std::string& value);

    // Keyword handlers, one per table row.
    bool SetRexxVoiceVersion(const std::string& keyword, const std::string& value);
    bool SetLogAppend(const std::string& keyword, const std::string& value);
    bool SetYesNoSwitch(const std::string& keyword, const std::string& value);
    bool SetUserDisconnectWarningTimeout(const std::string& keyword, const std::string& value);
    bool SetKeyboardMappingName(const std::string& keyword, const std::string& value);
    bool SetTelnetListeningPort(const std::string& keyword, const std::string& value);
    bool SetTelnetHotKey(const std::string& keyword, const std::string& value);
    bool SetSend3270KeyboardDelay(const std::string& keyword, const std::string& value);
    bool SetRxapiTerminateDelay(const std::string& keyword, const std::string& value);
    bool SetRxapiTerminateOption(const std::string& keyword, const std::string& value);
    bool SetLogTraceLevel(const std::string& keyword, const std::string& value);
    bool SetLogRecycleInterval(const std::string& keyword, const std::string& value);
    bool SetMaxLogSize(const std::string& keyword, const std::string& value);
    bool SetVtFunctionKeyMap(const std::string& keyword, const std::string& value);
    bool SetEbcdicCodePage(const std::string& keyword, const std::string& value);
    bool SetEbcdicCodePageDefault(const std::string& keyword, const std::string& value);
    bool SetBindImageSession(const std::string& keyword, const std::string& value);
    bool SetMsgCollectDisplaySize(const std::string& keyword, const std::string& value);
    bool SetYesNoWord(const std::string& keyword, const std::string& value);
    bool SetPeerPortNonZoPacket(const std::string& keyword, const std::string& value);
    bool SetAlarmText(const std::string& keyword, const std::string& value);
    bool SetAlarmPort(const std::string& keyword, const std::string& value);
    bool SetFactoryAdminPassword(const std::string& keyword, const std::string& value);
    bool SetPamServiceName(const std::string& keyword, const std::string& value);
    bool SetLogonBound(const std::string& keyword, const std::string& value);
    bool SetMcAllowedSenders(const std::string& keyword, const std::string& value);
};
