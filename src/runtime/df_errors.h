// The DataFlex error numbers the driver raises through the runtime (one name
// each; new code adds its number here), and the driver's own return codes.
#pragma once
#include <cstdint>

// DataFlex error numbers.
inline constexpr int32_t kHostErrorOutOfMemory = 10;
inline constexpr int32_t kHostErrorNumberTooLarge = 11;        // the digits do not fit the field
inline constexpr int32_t kHostErrorInvalidValue = 16;
inline constexpr int32_t kHostErrorMissingText = 13;           // a text argument a command needs is missing
inline constexpr int32_t kHostErrorRecordNotFound = 25;        // a find EQ found nothing
inline constexpr int32_t kHostErrorDuplicateKey = 28;
inline constexpr int32_t kHostErrorFindBeforeFirst = 41;       // a find LT or LE found nothing
inline constexpr int32_t kHostErrorFindPastLast = 42;          // a find GE or GT found nothing
inline constexpr int32_t kHostErrorMissingSetterText = 54;     // the text a command sets a value from is missing
inline constexpr int32_t kHostErrorNoOpenFile = 72;            // no driver record for the handle
inline constexpr int32_t kHostErrorNoLogin = 75;               // the file's server has no login
inline constexpr int32_t kHostErrorBadFieldNumber = 77;
inline constexpr int32_t kHostErrorIndexWithoutSegments = 79;
inline constexpr int32_t kHostErrorBadAttributeValue = 4097;
inline constexpr int32_t kHostErrorBadArgument = 4099;
inline constexpr int32_t kHostErrorNoSuchField = 4100;
inline constexpr int32_t kHostErrorTextDoesNotFit = 4101;      // the runtime's answer to a too small buffer
inline constexpr int32_t kHostErrorOtherDriver = 4103;         // an ".int" file of another driver
inline constexpr int32_t kHostErrorTooManyIndexes = 4107;      // no index number left (251 is the highest)
inline constexpr int32_t kHostErrorNoStructureEdit = 4110;
inline constexpr int32_t kHostErrorNoConnection = 4121;
inline constexpr int32_t kHostErrorMissingIndexSegments = 4122;
inline constexpr int32_t kHostErrorTransactionActive = 4143;
inline constexpr int32_t kHostErrorNoAttributeSet = 4144;    // no login (or attribute set) for the current server
inline constexpr int32_t kHostErrorDeadlock = 4202;
inline constexpr int32_t kHostErrorNotLoggedIn = 4206;
inline constexpr int32_t kHostErrorNoTransaction = 4232;
inline constexpr int32_t kHostErrorConnectionLost = 4245;
inline constexpr int32_t kHostErrorStartupFailed = 4255;
inline constexpr int32_t kHostErrorBadDefinition = 4271;       // table definition or settings section unreadable
inline constexpr int32_t kHostErrorBadIntValue = 4278;
inline constexpr int32_t kHostErrorBadIndexNumber = 4281;
inline constexpr int32_t kHostErrorStaleHandle = 4282;         // a handle no longer leads to its record
inline constexpr int32_t kHostErrorNotSupported = 4285;
inline constexpr int32_t kHostErrorBadDateTime = 4523;
inline constexpr int32_t kHostErrorBadDate = 4525;
inline constexpr int32_t kHostErrorTransactionLost = 16493;    // a login in a transaction lost its connection
inline constexpr int32_t kHostErrorServer = 25000;
inline constexpr int32_t kHostErrorMissingObject = 25001;

// The driver's own answers: done, or failed (the error is raised or kept in
// DriverState).
inline constexpr uint16_t kDriverDone = 0;
inline constexpr uint16_t kDriverFailed = 0xFFFF;
