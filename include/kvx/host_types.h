// Value types that cross the boundary between the DataFlex runtime and the
// driver. Plain C layouts: the runtime and the driver are built apart.
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The runtime's number. The driver never looks inside it: it only hands it
// to the runtime's conversion callbacks. The test host keeps an exact decimal
// here (a 128-bit integer scaled by 10^8).
typedef struct HostNumber {
    uint64_t lo;
    int64_t hi;
} HostNumber;

// A RowID buffer owned by the runtime: a length and the bytes.
typedef struct HostRowId {
    int32_t length;
    unsigned char* bytes;
} HostRowId;

// A parsed date or date-time (16 bytes).
typedef struct DateTimeParts {
    int16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint32_t milliseconds;
} DateTimeParts;

// Progress callback of structure edits and migrations: a message and its
// kind; a nonzero answer cancels the operation.
typedef int (*ProgressCallback)(const char* text, int16_t kind);

#ifdef __cplusplus
}
static_assert(sizeof(HostNumber) == 16);
static_assert(sizeof(DateTimeParts) == 16);
#endif
