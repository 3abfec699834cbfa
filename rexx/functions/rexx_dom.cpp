// CRexxDom on libxml2.
#include "rexx/functions/rexx_dom.h"

#include "log/trace.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// A parser's message made safe for a log line: no line ends or other
// control characters.
std::string LogSafe(const char* text)
{
    std::string out;
    // Null reads as an empty text, and the output stops at 200 characters so that a long reply
    // cannot swell the log line.
    for (const char* p = text ? text : ""; *p && out.size() < 200; ++p) {
        // Without the unsigned type, bytes from 0x80 up could compare as negative and turn into
        // spaces; this way UTF-8 text passes unchanged.
        const unsigned char c = static_cast<unsigned char>(*p);
        out += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
    }
    // Messages from libxml2 usually end in a line feed, which has just become a space.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

bool NameIs(const xmlNode* node, const char* name)
{
    // The type is tested first because text, comments and document types are also nodes in the
    // child lists walked here.
    return node && node->type == XML_ELEMENT_NODE && node->name &&
           std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

// The attribute's value, or false when the element has no such attribute.
bool Attribute(const xmlNode* node, const char* name, std::string& value)
{
    xmlAttr* attr = xmlHasProp(node, reinterpret_cast<const xmlChar*>(name));
    // With a document type present, xmlHasProp can return a declaration from the DTD instead of an
    // attribute node, and the cast below holds only for the latter.
    if (!attr || attr->type != XML_ATTRIBUTE_NODE)
        return false;
    // The content is a fresh copy that the caller must release with xmlFree, hence the copy into
    // value first.
    xmlChar* text = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attr));
    value = text ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
    return true;
}

} // namespace

void RexxDomInitParser()
{
    static std::once_flag once;
    // Other threads arriving during the first call wait until it has finished, so none goes on
    // with a half-initialised parser.
    std::call_once(once, [] { xmlInitParser(); });
}

CRexxDom::CRexxDom()
{
    RexxDomInitParser();
}

CRexxDom::~CRexxDom()
{
    Release();
}

void CRexxDom::Release()
{
    if (m_pDoc)
        xmlFreeDoc(m_pDoc);
    m_pDoc = nullptr;
    // These point into the tree just freed, so they are cleared with it. DomInit starts here,
    // which lets one object take another reply.
    m_pRoot = m_pTransmission = m_pMsgNode = m_pCurrent = nullptr;
    m_nRecords = 0;
}

// The current node is set only at the very end. After any failure it stays null, so CheckStatus
// and GetValue report a missing attribute instead of reading a half-accepted reply.
int CRexxDom::DomInit(std::string_view reply)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::DomInit");
    Release();
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        KVN_LOG(LOG_ERROR, "Cannot create DOM instance");
        return 2;
    }
    // No network, no DTD loading, no entity substitution; whitespace between
    // elements is not a node.
    const int options = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // The parser takes the length as an int; a longer reply is cut so that the cast cannot
    // overflow.
    if (reply.size() > 0x7FFFFFFF)
        reply = reply.substr(0, 0x7FFFFFFF);
    m_pDoc = xmlCtxtReadMemory(ctxt, reply.data(), static_cast<int>(reply.size()), "reply.xml", nullptr, options);
    if (!m_pDoc) {
        // The error belongs to the context, so its message has to be used before the context is
        // freed.
        const xmlError* error = xmlCtxtGetLastError(ctxt);
        KVN_LOG(LOG_ERROR, "XML Parse error: %s", LogSafe(error ? error->message : "no document").c_str());
        xmlFreeParserCtxt(ctxt);
        return 3;
    }
    xmlFreeParserCtxt(ctxt);
    m_pRoot = xmlDocGetRootElement(m_pDoc);
    if (!m_pRoot) {
        KVN_LOG(LOG_ERROR, "Cannot get document root");
        return 4;
    }
    // The first child need not be the root: a comment or document type ahead of the root element
    // comes first and ends in 6.
    m_pTransmission = m_pDoc->children;
    if (!m_pTransmission) {
        KVN_LOG(LOG_ERROR, "Cannot get first XML child");
        return 5;
    }
    if (!NameIs(m_pTransmission, "transmission"))
        return 6;
    xmlNodePtr first = m_pTransmission->children;
    if (!first) {
        KVN_LOG(LOG_ERROR, "Cannot find 1st child in XML message");
        return 7;
    }
    if (!NameIs(first, "ListenerMessage")) {
        KVN_LOG(LOG_ERROR, "Cannot find ListenerMessage in XML message");
        return 8;
    }
    m_pMsgNode = m_pCurrent = first;
    return 0;
}

// Works on m_pCurrent, which is the outer message after DomInit and each record in turn during
// ParseQuery.
int CRexxDom::CheckStatus()
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::CheckStatus");
    std::string status;
    if (!m_pCurrent || !Attribute(m_pCurrent, "Status", status)) {
        KVN_LOG(LOG_ERROR, "Cannot find 'Status' in XML message");
        return 1;
    }
    if (::strcasecmp(status.c_str(), "OK") == 0 || ::strcasecmp(status.c_str(), "Success") == 0)
        return 0;
    std::string details;
    Attribute(m_pCurrent, "Details", details);
    KVN_LOG(LOG_ERROR, "Error 'Status' from ZO/VX. Details: %s", LogSafe(details.c_str()).c_str());
    return 2;
}

int CRexxDom::GetValue(const char* name, std::string& value)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::GetValue");
    if (!m_pCurrent || !Attribute(m_pCurrent, name, value)) {
        KVN_LOG(LOG_ERROR, "Cannot find %s in XML message", name);
        return 1;
    }
    return 0;
}

int CRexxDom::ParseId(std::string_view reply, std::string& id)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::ParseId");
    id.clear();
    int rc = DomInit(reply);
    if (rc == 0)
        rc = CheckStatus();
    std::string value;
    if (rc == 0)
        rc = GetValue("ServerEventId", value);
    // The id is written only when the three steps have succeeded; ServerEventId 1234 comes back as
    // "1234" with the quotes included.
    if (rc == 0)
        id = "\"" + value + "\"";
    return rc;
}

int CRexxDom::ParseQuery(std::string_view reply)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::ParseQuery");
    int rc = DomInit(reply);
    if (rc == 0)
        rc = CheckStatus();
    if (rc != 0)
        return rc;
    for (xmlNodePtr node = m_pMsgNode->children; node; node = node->next) {
        if (!NameIs(node, "ListenerMessage"))
            continue;
        m_pCurrent = node;
        // The count goes up before the test, so the 49th record is still read, while the 50th is
        // counted but not read and ends the report with 7.
        if (++m_nRecords >= kMaxRecords) {
            KVN_LOG(LOG_ERROR, "Exeeded maximum returned XML records");
            return 7;
        }
        // The record's result is dropped: a bad record shows in the log and does not fail the
        // report.
        ProcessListernerMsg(m_nRecords);
    }
    return 0;
}

int CRexxDom::ProcessListernerMsg(int record)
{
    KVN_TRACE(TRACE_MASK_REXX, "CRexxDom::ProcessListernerMsg");
    int rc = CheckStatus();
    static constexpr const char* kFields[] = {"Assigned", "Username", "Policy", "NotificationTime"};
    for (const char* field : kFields) {
        std::string value;
        if (!Attribute(m_pCurrent, field, value)) {
            KVN_LOG(LOG_ERROR, "Cannot find '%s' in XML message", field);
            // Keeps the first failure while the loop goes on to log the other fields. A record
            // with a failed status and no Policy gives 2, not 1.
            if (rc == 0)
                rc = 1;
            continue;
        }
        KVN_LOG(LOG_STATE, "Record %d %s=%s", record, field, LogSafe(value.c_str()).c_str());
    }
    return rc;
}
