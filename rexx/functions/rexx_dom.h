#pragma once
// CRexxDom: the reader of one alert-listener reply. The reply must be a
// document whose first node is the element "transmission", whose first child
// is the element "ListenerMessage" carrying "Status" (with "Details" on
// failure) and, for an alarm receipt, "ServerEventId"; a notification report
// has further "ListenerMessage" children, one per record. Every step returns
// 0 or its error number and logs its failure (level 20) through the REXX
// trace scope.
//
// The parser (libxml2) reads from memory only: no network, no external
// entities or DTDs, entities never substituted. It is initialised once per
// process and never cleaned up while scripts run. One object reads one reply
// on one thread.
#include <libxml/tree.h>

#include <string>
#include <string_view>

class CRexxDom {
public:
    // At most this many records are read from a report (the 50th fails).
    static constexpr int kMaxRecords = 50;

    CRexxDom();
    ~CRexxDom();
    CRexxDom(const CRexxDom&) = delete;
    CRexxDom& operator=(const CRexxDom&) = delete;

    // Parses the reply and finds its ListenerMessage: 0, or 3 (parse error),
    // 4 (no root), 5 (no first child), 6 (first node not "transmission"),
    // 7 (no child), 8 (first child not "ListenerMessage").
    int DomInit(std::string_view reply);
    // The current message's "Status": 0 for "OK" or "Success" (any case), 1
    // when missing, 2 for any other status (logged with "Details").
    int CheckStatus();
    // The current message's attribute; 1 when missing.
    int GetValue(const char* name, std::string& value);
    // DomInit, CheckStatus and "ServerEventId", given back between double
    // quotes; the first failing step's code, with id left empty.
    int ParseId(std::string_view reply, std::string& id);
    // DomInit, CheckStatus, then every "ListenerMessage" child as a record;
    // 7 when the report holds 50 records or more.
    int ParseQuery(std::string_view reply);
    // Reads one record (the current message): its status, "Assigned",
    // "Username", "Policy" and "NotificationTime"; the first failure's code.
    int ProcessListernerMsg(int record);

    int RecordCount() const { return m_nRecords; }

private:
    void Release();

    xmlDocPtr m_pDoc = nullptr;
    xmlNodePtr m_pRoot = nullptr;         // the document element
    xmlNodePtr m_pTransmission = nullptr; // the document's first child
    xmlNodePtr m_pMsgNode = nullptr;      // the ListenerMessage element
    xmlNodePtr m_pCurrent = nullptr;      // whose attributes are current
    int m_nRecords = 0;
};

// Initialises the XML parser once for the process (any thread, any time).
void RexxDomInitParser();
