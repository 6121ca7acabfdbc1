// The DataFlex error numbers the driver raises through the runtime (one name
// each; new code adds its number here), and the driver's own return codes.
#pragma once
#include <cstdint>

// DataFlex error numbers.
constexpr int32_t kHostErrorOutOfMemory = 10;
constexpr int32_t kHostErrorNumberTooLarge = 11;        // the digits do not fit the field
constexpr int32_t kHostErrorInvalidValue = 16;
constexpr int32_t kHostErrorRecordNotFound = 25;        // a find EQ found nothing
constexpr int32_t kHostErrorDuplicateKey = 28;
constexpr int32_t kHostErrorFindBeforeFirst = 41;       // a find LT or LE found nothing
constexpr int32_t kHostErrorFindPastLast = 42;          // a find GE or GT found nothing
constexpr int32_t kHostErrorNoOpenFile = 72;            // no driver record for the handle
constexpr int32_t kHostErrorNoLogin = 75;               // the file's server has no login
constexpr int32_t kHostErrorBadFieldNumber = 77;
constexpr int32_t kHostErrorIndexWithoutSegments = 79;
constexpr int32_t kHostErrorBadAttributeValue = 4097;
constexpr int32_t kHostErrorBadArgument = 4099;
constexpr int32_t kHostErrorNoSuchField = 4100;
constexpr int32_t kHostErrorTextDoesNotFit = 4101;      // the runtime's answer to a too small buffer
constexpr int32_t kHostErrorOtherDriver = 4103;         // an ".int" file of another driver
constexpr int32_t kHostErrorNoStructureEdit = 4110;
constexpr int32_t kHostErrorNoConnection = 4121;
constexpr int32_t kHostErrorMissingIndexSegments = 4122;
constexpr int32_t kHostErrorTransactionActive = 4143;
constexpr int32_t kHostErrorDeadlock = 4202;
constexpr int32_t kHostErrorNotLoggedIn = 4206;
constexpr int32_t kHostErrorNoTransaction = 4232;
constexpr int32_t kHostErrorConnectionLost = 4245;
constexpr int32_t kHostErrorStartupFailed = 4255;
constexpr int32_t kHostErrorBadDefinition = 4271;       // table definition or settings section unreadable
constexpr int32_t kHostErrorBadIntValue = 4278;
constexpr int32_t kHostErrorBadIndexNumber = 4281;
constexpr int32_t kHostErrorStaleHandle = 4282;         // a handle no longer leads to its record
constexpr int32_t kHostErrorNotSupported = 4285;
constexpr int32_t kHostErrorBadDateTime = 4523;
constexpr int32_t kHostErrorBadDate = 4525;
constexpr int32_t kHostErrorTransactionLost = 16493;    // a login in a transaction lost its connection
constexpr int32_t kHostErrorServer = 25000;
constexpr int32_t kHostErrorMissingObject = 25001;

// The driver's own answers: done, or failed (the error is raised or kept in
// DriverState).
constexpr uint16_t kDriverDone = 0;
constexpr uint16_t kDriverFailed = 0xFFFF;
