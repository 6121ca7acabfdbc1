// Records copied between a file the runtime reaches through another driver
// (normally one of its own data files: "the data file") and a table of this
// driver. The data file is read and written only through the runtime's
// callbacks; the table through the server's COPY or the driver's own record
// save. Results are 0 (or a count) and -1; every failure is also the
// program's pending error and, with a callback, a kind-9 message.
#pragma once
#include <cstdint>
#include <string>

#include "kvx/host_types.h"

// Kinds of the messages the copies send to the program's callback.
enum CopyMessageKind : int16_t {
    kCopyMessageInfo = 0,
    kCopyMessageStepStart = 1,
    kCopyMessageDone = 2,
    kCopyMessagePhase = 7,
    kCopyMessageError = 9,
    kCopyMessageProgress = 20,
};

// Sends text to the callback (none: nothing is sent); true when the program
// answered that the work is to stop, which raises 25000 "Execution has been
// canceled".
bool SendCopyMessage(ProgressCallback callback, const std::string& text, int16_t kind);
// "done,total" with kind 20; true when cancelled (raised as above).
bool SendCopyProgress(ProgressCallback callback, int32_t done, int32_t total);

// The first handle above after that the runtime reports as not open; 0 when
// 1 to 4095 are all taken.
int32_t FreeFileHandle(int32_t after = 0);
// Whether the runtime reports handle as a file of this driver.
bool IsOwnDriverFile(int32_t handle);

// The data file into the table by COPY: the whole file in batches of a
// tenth, with progress; the table's indexes stay as they are. A failed or
// cancelled copy is rolled back whole. With inOpenTransaction the copy is
// a step of the transaction open on the table's login (a new table's,
// which commits it or rolls it back): it neither begins nor ends one.
int32_t CopyDataFromDatToTable(int32_t source, int32_t destination, ProgressCallback callback,
                               bool inOpenTransaction = false);
// The COPY road in steps, as CALL_DRIVER 20 drives it. Begin opens a
// transaction of the copy's own and the server's COPY (refused inside the
// program's transaction); each CopyDatRecords sends up to count records (the
// count sent, 0 at the end of the data file or when the copy failed); End
// closes the COPY and resets the RECNUM sequence to the highest RECNUM + 1
// in that transaction, which the caller commits. Record numbers are kept
// when the data file has them and the table is empty. A line the server
// refuses, or an end that fails, fails the copy: 25000 with the server's
// text and the record it came from, and the transaction is rolled back, so
// nothing of the copy is kept.
int32_t BeginDatCopy(int32_t source, int32_t destination, ProgressCallback callback);
int32_t CopyDatRecords(int32_t source, int32_t destination, int32_t count, ProgressCallback callback);
int32_t EndDatCopy(int32_t destination, ProgressCallback callback);

// The insert road: each record saved by the driver's own record save. A
// negative count starts a new copy of -count records, a positive one goes
// on; the records handled in this call, 0 when the data file is exhausted,
// -1 when one of them could not be saved (25000 names the first; the others
// stay saved). With a callback the call goes on past such a record, whose
// message the callback is sent; without one it ends there.
int32_t InsertDataFromDatFile(int32_t source, int32_t destination, int32_t count, ProgressCallback callback);

// The table's rows into the data file, saved by the runtime in one runtime
// transaction; the data file's online indexes are switched to batch for the
// copy and back (and sorted) on every way out.
int32_t CopyDataFromTableToDat(const char* sourceName, const char* destinationName, int32_t sqlHandle,
                               int32_t dataHandle, ProgressCallback callback);

// CALL_DRIVER 85: both files opened by name, the road chosen by which of
// them is this driver's. 0, or -1 when a file could not be opened or
// neither is a table of this driver.
int32_t CopyData(const char* sourceName, const char* destinationName, ProgressCallback callback,
                 const char* filter);
