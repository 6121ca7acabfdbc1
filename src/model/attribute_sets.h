// The two families of descriptive attributes the runtime asks of every
// driver: the database set (DF_DATABASE_*, ids 1001-1099: how the server
// writes empty defaults, nullability, lock and duplicate SQLSTATEs, index
// support) and the driver set (DF_DRIVER_*, ids 1101-1199: the driver's own
// defaults and switches). One of each per login, made on first request by
// CDBMS and kept by it. Most values are stored with a fixed initial value;
// the date format and the separators are the runtime's own, the character
// formats and the silent login the driver-wide settings, and the last error
// text the login's error record.
#pragma once
#include <cstdint>
#include <string>

class CDBMS;

class CDatabaseAttributeSet final {
public:
    explicit CDatabaseAttributeSet(CDBMS* owner);
    CDatabaseAttributeSet(const CDatabaseAttributeSet&) = delete;
    CDatabaseAttributeSet& operator=(const CDatabaseAttributeSet&) = delete;
    ~CDatabaseAttributeSet() = default;

    virtual const char* GetDefaultAscii();
    virtual void SetDefaultAscii(const char* text);
    virtual const char* GetDefaultBinary();
    virtual void SetDefaultBinary(const char* text);
    virtual const char* GetDefaultDate();
    virtual void SetDefaultDate(const char* text);
    virtual const char* GetDefaultDateTime();
    virtual void SetDefaultDateTime(const char* text);
    virtual const char* GetDefaultNumeric();
    virtual void SetDefaultNumeric(const char* text);
    virtual const char* GetDefaultText();
    virtual void SetDefaultText(const char* text);
    virtual uint8_t GetAsciiNullable();
    virtual void SetAsciiNullable(uint8_t on);
    virtual uint8_t GetBinaryNullable();
    virtual void SetBinaryNullable(uint8_t on);
    virtual uint8_t GetDateNullable();
    virtual void SetDateNullable(uint8_t on);
    virtual uint8_t GetDateTimeNullable();
    virtual void SetDateTimeNullable(uint8_t on);
    virtual uint8_t GetNumericNullable();
    virtual void SetNumericNullable(uint8_t on);
    virtual uint8_t GetTextNullable();
    virtual void SetTextNullable(uint8_t on);
    virtual const char* GetDummyZeroDate();
    virtual void SetDummyZeroDate(const char* text);
    virtual int32_t GetFindCacheTimeout();
    virtual void SetFindCacheTimeout(int32_t value);
    virtual uint8_t GetIgnoreWarnings();
    virtual void SetIgnoreWarnings(uint8_t on);
    virtual uint8_t GetTruncateBinaryZeroes();
    virtual void SetTruncateBinaryZeroes(uint8_t on);
    virtual uint8_t GetUseDfLockError();
    virtual void SetUseDfLockError(uint8_t on);
    virtual int32_t GetJitThreshold();
    virtual void SetJitThreshold(int32_t value);
    virtual uint8_t GetIgnoreUpperCaseSupport();
    virtual void SetIgnoreUpperCaseSupport(uint8_t on);
    virtual int32_t GetDateFormat();
    virtual void SetDateFormat(int32_t format);
    virtual char GetDateSeparator();
    virtual void SetDateSeparator(char separator);
    virtual char GetDecimalSeparator();
    virtual void SetDecimalSeparator(char separator);
    virtual char GetThousandsSeparator();
    virtual void SetThousandsSeparator(char separator);
    virtual int32_t GetMaxActiveStatements();
    virtual void SetMaxActiveStatements(int32_t value);
    virtual const char* GetLockState();
    virtual void SetLockState(const char* text);
    virtual const char* GetMySqlTableType();
    virtual void SetMySqlTableType(const char* text);
    virtual const char* GetDuplicateRecordState();
    virtual void SetDuplicateRecordState(const char* text);
    virtual int32_t GetDuplicateRecordErrorNumber();
    virtual void SetDuplicateRecordErrorNumber(int32_t value);
    virtual int32_t GetDefaultMaxRows();
    virtual void SetDefaultMaxRows(int32_t value);
    virtual uint8_t GetIndexCreate();
    virtual void SetIndexCreate(uint8_t on);
    virtual uint8_t GetIndexDrop();
    virtual void SetIndexDrop(uint8_t on);
    virtual uint8_t GetIndexAscending();
    virtual void SetIndexAscending(uint8_t on);
    virtual uint8_t GetIndexDescending();
    virtual void SetIndexDescending(uint8_t on);
    virtual uint8_t GetColumnCreateDefaultClause();
    virtual void SetColumnCreateDefaultClause(uint8_t on);
    virtual uint8_t GetUseIdentityType();
    virtual void SetUseIdentityType(uint8_t on);
    // Fixed answers; only the number of native lock errors (1050) and the
    // number of types (1004) are asked by an attribute.
    virtual int32_t GetNumberNativeLockErrors();
    virtual int32_t GetNativeLockError();
    virtual int32_t GetNumberTypes();
    virtual int32_t GetTypeId();
    virtual int32_t GetTypeMaxSize();
    virtual int32_t GetTypeCreateParams();
    virtual bool GetTypeAutoIncrement();
    virtual bool GetTypeUnsigned();
    virtual int32_t GetTypeNameId();

private:
    CDBMS* owner_;
    std::string defaultAscii_ = "''";
    std::string defaultBinary_ = "0x0";
    std::string defaultDate_;
    std::string defaultDateTime_;
    std::string defaultNumeric_ = "0";
    std::string defaultText_ = "''";
    uint8_t asciiNullable_ = 1;
    uint8_t binaryNullable_ = 1;
    uint8_t dateNullable_ = 1;
    uint8_t dateTimeNullable_ = 1;
    uint8_t numericNullable_ = 1;
    uint8_t textNullable_ = 1;
    std::string dummyZeroDate_;
    uint8_t ignoreWarnings_ = 1;
    int32_t findCacheTimeout_ = 10;
    uint8_t useDfLockError_ = 0;
    int32_t jitThreshold_ = -1;
    uint8_t truncateBinaryZeroes_ = 0;
    uint8_t ignoreUpperCaseSupport_ = 0;
    int32_t maxActiveStatements_ = -1;
    std::string lockState_ = "40P01";
    std::string mySqlTableType_ = "InnoDB";
    std::string duplicateRecordState_ = "23505";
    int32_t duplicateRecordErrorNumber_ = -403;
    int32_t defaultMaxRows_ = 0;
    uint8_t indexCreate_ = 1;
    uint8_t indexDrop_ = 1;
    uint8_t indexAscending_ = 1;
    uint8_t indexDescending_ = 1;  // descending keys need no citext: every server has them
    uint8_t columnCreateDefaultClause_ = 1;
    uint8_t useIdentityType_ = 0;
};

class CDriverAttributeSet final {
public:
    explicit CDriverAttributeSet(CDBMS* owner);
    CDriverAttributeSet(const CDriverAttributeSet&) = delete;
    CDriverAttributeSet& operator=(const CDriverAttributeSet&) = delete;
    ~CDriverAttributeSet() = default;

    virtual const char* GetCachePath();
    virtual void SetCachePath(const char* text);
    virtual const char* GetDefaultAscii();
    virtual void SetDefaultAscii(const char* text);
    virtual const char* GetDefaultBinary();
    virtual void SetDefaultBinary(const char* text);
    virtual const char* GetDefaultDate();
    virtual void SetDefaultDate(const char* text);
    virtual const char* GetDefaultDateTime();
    virtual void SetDefaultDateTime(const char* text);
    virtual const char* GetDefaultNumeric();
    virtual void SetDefaultNumeric(const char* text);
    virtual const char* GetDefaultText();
    virtual void SetDefaultText(const char* text);
    virtual uint8_t GetMapToRecnum();
    virtual void SetMapToRecnum(uint8_t on);
    virtual uint8_t GetAsciiNullable();
    virtual void SetAsciiNullable(uint8_t on);
    virtual uint8_t GetBinaryNullable();
    virtual void SetBinaryNullable(uint8_t on);
    virtual uint8_t GetDateNullable();
    virtual void SetDateNullable(uint8_t on);
    virtual uint8_t GetDateTimeNullable();
    virtual void SetDateTimeNullable(uint8_t on);
    virtual uint8_t GetNumericNullable();
    virtual void SetNumericNullable(uint8_t on);
    virtual uint8_t GetTextNullable();
    virtual void SetTextNullable(uint8_t on);
    virtual uint8_t GetRecordIdentityHiding();
    virtual void SetRecordIdentityHiding(uint8_t on);
    virtual const char* GetTableCharacterFormat();
    virtual void SetTableCharacterFormat(const char* text);
    virtual uint8_t GetUseDummyZeroDate();
    virtual void SetUseDummyZeroDate(uint8_t on);
    virtual int32_t GetDateFormat();
    virtual void SetDateFormat(int32_t format);
    virtual char GetDateSeparator();
    virtual void SetDateSeparator(char separator);
    virtual char GetDecimalSeparator();
    virtual void SetDecimalSeparator(char separator);
    virtual char GetThousandsSeparator();
    virtual void SetThousandsSeparator(char separator);
    virtual const char* GetDummyZeroDate();
    virtual void SetDummyZeroDate(const char* text);
    virtual uint8_t GetErrorDebugMode();
    virtual void SetErrorDebugMode(uint8_t on);
    virtual int32_t GetFindCacheTimeout();
    virtual void SetFindCacheTimeout(int32_t value);
    virtual uint8_t GetIgnoreUpperCaseSupport();
    virtual void SetIgnoreUpperCaseSupport(uint8_t on);
    virtual uint8_t GetIgnoreWarnings();
    virtual void SetIgnoreWarnings(uint8_t on);
    // The most recent error of the login, kept after later successes.
    virtual const char* GetLastErrorText();
    virtual int32_t GetMaxActiveStatements();
    virtual void SetMaxActiveStatements(int32_t value);
    virtual uint8_t GetReportActiveColumnErrors();
    virtual void SetReportActiveColumnErrors(uint8_t on);
    virtual uint8_t GetReportCacheErrors();
    virtual void SetReportCacheErrors(uint8_t on);
    // The entry point sets the silent login itself; the set only reads it.
    virtual uint8_t GetSilentLogin();
    virtual void SetSilentLogin(uint8_t on);
    virtual uint8_t GetTruncateBinaryZeroes();
    virtual void SetTruncateBinaryZeroes(uint8_t on);
    virtual uint8_t GetUseCache();
    virtual void SetUseCache(uint8_t on);
    virtual uint8_t GetUseCacheExpiration();
    virtual void SetUseCacheExpiration(uint8_t on);
    virtual uint8_t GetUseDfLockError();
    virtual void SetUseDfLockError(uint8_t on);
    virtual const char* GetApplicationCharacterFormat();
    virtual void SetApplicationCharacterFormat(const char* text);
    virtual int32_t GetJitThreshold();
    virtual void SetJitThreshold(int32_t value);
    // Fixed answers; only the number of connection ids (1154) is asked.
    virtual int32_t GetNumberConnectionIds();
    virtual int32_t GetConnectionId();
    virtual int32_t GetConnectionIdOptions();
    virtual int32_t GetClientVersion();

private:
    CDBMS* owner_;
    std::string cachePath_;
    std::string defaultAscii_ = "''";
    std::string defaultBinary_ = "0x0";
    std::string defaultDate_;
    std::string defaultDateTime_;
    std::string defaultNumeric_ = "0";
    std::string defaultText_ = "''";
    uint8_t mapToRecnum_ = 0;
    uint8_t asciiNullable_ = 1;
    uint8_t binaryNullable_ = 1;
    uint8_t dateNullable_ = 1;
    uint8_t dateTimeNullable_ = 1;
    uint8_t numericNullable_ = 1;
    uint8_t textNullable_ = 1;
    uint8_t recordIdentityHiding_ = 0;
    uint8_t useDummyZeroDate_ = 0;
    std::string dummyZeroDate_;
    uint8_t errorDebugMode_ = 0;
    int32_t findCacheTimeout_ = 10;
    uint8_t ignoreUpperCaseSupport_ = 0;
    uint8_t ignoreWarnings_ = 1;
    int32_t maxActiveStatements_ = -1;
    uint8_t reportActiveColumnErrors_ = 0;
    uint8_t reportCacheErrors_ = 0;
    uint8_t truncateBinaryZeroes_ = 0;
    uint8_t useCache_ = 1;
    uint8_t useCacheExpiration_ = 0;
    uint8_t useDfLockError_ = 0;
    int32_t jitThreshold_ = -1;
};

// What a set answers for an attribute id. Kind 0: the id is not one the set
// serves with that kind of answer (the caller reports it as unsupported).
struct AttributeAnswer {
    enum Kind { kNone, kNumber, kText } kind = kNone;
    int32_t number = 0;
    const char* text = nullptr;
};

// The numeric and the text answers of ids 1001-1099 (DF_DATABASE_ID, 1002,
// is the entry point's own: it needs no set) and of ids 1101-1199. Flags
// come as 0 or 1, separators as their character code widened with its sign.
AttributeAnswer DatabaseAttributeNumber(CDatabaseAttributeSet& set, int32_t id);
AttributeAnswer DatabaseAttributeText(CDatabaseAttributeSet& set, int32_t id);
AttributeAnswer DriverAttributeNumber(CDriverAttributeSet& set, int32_t id);
AttributeAnswer DriverAttributeText(CDriverAttributeSet& set, int32_t id);
