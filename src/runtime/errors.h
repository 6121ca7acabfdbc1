// The driver's exception, the error-text table and the reporting path to the
// runtime.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>

class CDBMSException {
public:
    CDBMSException();
    CDBMSException(uint32_t kind, int32_t code, const char* text);
    CDBMSException(int32_t code, const char* text);
    CDBMSException(const CDBMSException& other);
    CDBMSException& operator=(const CDBMSException& other);
    virtual ~CDBMSException();

    void SetKind(uint32_t kind) { this->kind = kind; }
    void SetCode(int32_t code) { this->code = code; }
    void SetDescription(const char* ptrDesc);

    uint32_t kind;
    int32_t code;
    char message[512];
    char description[512];
};

// Message texts by exception code, valid for 0..126 (null where no row).
constexpr int kDBMSErrorTextCount = 127;
extern const char* const DBMSErrorTexts[kDBMSErrorTextCount];

// Throws kind 3, code 0 with the text; a null text is reported as an assertion.
[[noreturn]] void ThrowDBMSException(const char* text);

// Raises a DataFlex error through the runtime, keeps it in DriverState and
// traces "ERROR: " with the text at level 0.
void ReportDriverError(uint16_t code, const char* text);

// Clears the error kept in DriverState and the runtime's pending error.
void ClearDriverAndHostError();
// Clears only the error kept in DriverState.
void ClearDriverError();

// The test before the first server operation of a call: when the login's
// connection was lost and cannot be restored, raise 4245 and answer false.
bool EnsureConnectionAlive(bool connectionLost, const std::function<bool()>& reconnect);

// Raises DataFlex error 10. The runtime's error callback may throw; what it
// throws is dropped, since the caller must still see its failed allocation
// as a null block and the error is with the runtime already.
void RaiseOutOfMemory();
// malloc that raises DataFlex error 10 on failure; *out is the block or null.
void* CheckedMalloc(void** out, uint64_t size);
void FreeAndNull(void** pointer);

// Appends an "ASSERT ERROR: " line to the assertion file and the trace.
void ReportAssert(const char* expression, const char* source, uint32_t line);
#define KVX_ASSERT(cond) \
    do { if (!(cond)) ReportAssert(#cond, __FILE__, __LINE__); } while (0)

int FilePrintf(FILE* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Text of a processor fault code (the Windows exception code table); Linux
// has no safe way to turn a fault into an exception, so only the texts are kept.
const char* FaultCodeText(uint32_t code);
