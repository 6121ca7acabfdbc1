/*
 * Builds CDBMSException values whose texts live in fixed 512-byte buffers. With no text given, the
 * coded constructor takes its description from DBMSErrorTexts. Copy construction and assignment
 * copy both buffers through CopyText. ThrowDBMSException throws one of kind 3, code 0.
 */
#include <cstring>

#include "runtime/errors.h"

namespace {

// Copies at most 511 characters and terminates: longer texts are cut.
void CopyText(char (&target)[512], const char* text) {
    // strnlen stops at 511, so a 600-character text keeps its first 511 and the terminator goes at
    // index 511; a null text copies as empty.
    size_t length = text ? strnlen(text, sizeof(target) - 1) : 0;
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}

}  // namespace

CDBMSException::CDBMSException() : kind(0), code(0), message{}, description{} {}

CDBMSException::CDBMSException(uint32_t kind, int32_t code, const char* text)
    : kind(kind), code(code), message{}, description{} {
    // A code outside 0 to kDBMSErrorTextCount-1 leaves the description empty.
    if (text)
        CopyText(description, text);
    else if (code >= 0 && code < kDBMSErrorTextCount)
        CopyText(description, DBMSErrorTexts[code]);
}

CDBMSException::CDBMSException(int32_t code, const char* text) : CDBMSException(0, code, text) {}

CDBMSException::CDBMSException(const CDBMSException& other)
    : kind(other.kind), code(other.code) {
    CopyText(message, other.message);
    CopyText(description, other.description);
}

CDBMSException& CDBMSException::operator=(const CDBMSException& other) {
    if (this != &other) {
        kind = other.kind;
        code = other.code;
        CopyText(message, other.message);
        CopyText(description, other.description);
    }
    return *this;
}

CDBMSException::~CDBMSException() = default;

void CDBMSException::SetDescription(const char* ptrDesc) {
    CopyText(description, ptrDesc);
}

void ThrowDBMSException(const char* text) {
    CDBMSException error;
    error.SetKind(3);
    error.SetCode(0);
    // If ReportAssert returns, a null text ends up as an empty description, since CopyText treats
    // null as empty.
    if (!text) ReportAssert("ptrDesc != NULL", "dbmsexception", __LINE__);
    error.SetDescription(text);
    throw error;
}
