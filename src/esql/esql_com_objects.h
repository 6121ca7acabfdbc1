// The automation objects a program reaches from the root object handed out by
// CALL_DRIVER: thin shells over the embedded-SQL command, parameters, record
// sets and columns, which decide behaviour and refusals. Each object holds
// the shared root, through which its failures become the login's error.
#pragma once
#include <cstdint>
#include <memory>

#include "esql/esql_com.h"
#include "esql/esql_command.h"
#include "esql/esql_results.h"

class CESqlInterfaceCom;
class CESqlCommandCom;
class CESqlParameterCollectionCom;
class CESqlParameterCom;
class CESqlRecordSetCom;
class CESqlColumnCollectionCom;
class CESqlColumnCom;

// Each stores null first and gives E_POINTER for a null out pointer or
// E_OUTOFMEMORY; the new object has count 0 and empty members.
HRESULT CreateESqlInterfaceObject(CESqlInterfaceCom** out);
HRESULT CreateESqlCommandObject(CESqlCommandCom** out);
HRESULT CreateESqlParameterCollectionObject(CESqlParameterCollectionCom** out);
HRESULT CreateESqlParameterObject(CESqlParameterCom** out);
HRESULT CreateESqlRecordSetObject(CESqlRecordSetCom** out);
HRESULT CreateESqlColumnCollectionObject(CESqlColumnCollectionCom** out);
HRESULT CreateESqlColumnObject(CESqlColumnCom** out);

// The root object a program receives, over the process-wide root, with one
// reference for the caller.
HRESULT MakeESqlRootObject(IDispatch** out);

class CESqlInterfaceCom final : public CESqlComObject<CESqlInterfaceCom, IESqlInterface> {
public:
    CESqlInterfaceCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    HRESULT CreateCommand(IESqlCommand** ppRetval) override;

private:
    friend CESqlComObject;
    ~CESqlInterfaceCom() override = default;
};

class CESqlCommandCom final : public CESqlComObject<CESqlCommandCom, IESqlCommand> {
public:
    CESqlCommandCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    void SetCommand(std::shared_ptr<CESqlCommand> command) { command_ = std::move(command); }

    HRESULT get_CommandText(BSTR* pRetval) override;
    HRESULT put_CommandText(BSTR newVal) override;
    HRESULT get_DatabaseName(BSTR* pRetval) override;
    HRESULT put_DatabaseName(BSTR newVal) override;
    HRESULT get_CommandType(ESQL_COMMAND_TYPE* pRetval) override;
    HRESULT put_CommandType(ESQL_COMMAND_TYPE newVal) override;
    HRESULT get_CursorType(ESQL_CURSOR_TYPE* pRetval) override;
    HRESULT put_CursorType(ESQL_CURSOR_TYPE newVal) override;
    HRESULT get_FetchRows(LONG* pRetval) override;
    HRESULT put_FetchRows(LONG newVal) override;
    HRESULT get_Parameters(IESqlParameterCollection** ppRetval) override;
    HRESULT Prepare() override;
    HRESULT get_Prepared(VARIANT_BOOL* pRetval) override;
    HRESULT Execute() override;
    HRESULT GetNextResult(IESqlRecordSet** ppRetval) override;
    HRESULT get_ActiveResult(IESqlRecordSet** ppRetval) override;
    HRESULT putref_ActiveResult(IESqlRecordSet* newVal) override;
    HRESULT get_ReturnValue(VARIANT* pRetval) override;
    HRESULT get_RowCount(LONGLONG* pValue) override;
    HRESULT Close() override;

private:
    friend CESqlComObject;
    ~CESqlCommandCom() override = default;
    void FinalRelease();
    void SetActiveResult(IESqlRecordSet* result);
    CESqlCommand& Command() const;

    std::shared_ptr<CESqlCommand> command_;
    IESqlRecordSet* activeResult_ = nullptr;
    CESqlParameterCollectionCom* parameters_ = nullptr;
};

class CESqlParameterCollectionCom final
    : public CESqlCollectionCom<CESqlParameterCollectionCom, IESqlParameterCollection, IESqlParameter> {
public:
    CESqlParameterCollectionCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    // One parameter object per parameter of the prepared command.
    void Fill(std::shared_ptr<CESqlInterface> root, std::shared_ptr<CESqlCommand> command);

private:
    friend CESqlComObject;
    ~CESqlParameterCollectionCom() override = default;
    void FinalRelease();

    std::shared_ptr<CESqlCommand> command_;
};

class CESqlParameterCom final : public CESqlComObject<CESqlParameterCom, IESqlParameter> {
public:
    CESqlParameterCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    void SetParameter(std::shared_ptr<CESqlCommand> command, int32_t index) {
        command_ = std::move(command);
        index_ = index;
    }

    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_Position(LONG* pVal) override;
    HRESULT get_Value(VARIANT* pVal) override;
    HRESULT put_Value(VARIANT newVal) override;
    HRESULT get_Type(ESQL_PARAMETER_TYPE* pVal) override;
    HRESULT put_Type(ESQL_PARAMETER_TYPE newVal) override;

private:
    friend CESqlComObject;
    ~CESqlParameterCom() override = default;
    void FinalRelease();
    CESqlPgParameter& Parameter();

    std::shared_ptr<CESqlCommand> command_;
    CESqlPgParameterPtr parameter_;
    int32_t index_ = 0;
};

class CESqlRecordSetCom final : public CESqlComObject<CESqlRecordSetCom, IESqlRecordSet> {
public:
    CESqlRecordSetCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    void SetRecordSet(CESqlPgRecordSetPtr recordSet) { recordSet_ = std::move(recordSet); }
    // Missing or closed underneath.
    bool IsClosed() const { return !recordSet_ || recordSet_->IsClosed(); }

    HRESULT get_Columns(IESqlColumnCollection** ppRetval) override;
    HRESULT Close() override;
    HRESULT MoveFirst() override;
    HRESULT MoveLast() override;
    HRESULT MoveNext() override;
    HRESULT MovePrevious() override;
    HRESULT Move(LONG Rows) override;
    HRESULT get_AbsolutePosition(LONGLONG* pValue) override;
    HRESULT put_AbsolutePosition(LONGLONG newVal) override;
    HRESULT get_EOF(VARIANT_BOOL* pValue) override;
    HRESULT get_BOF(VARIANT_BOOL* pValue) override;
    HRESULT GetRow(VARIANT Fields, VARIANT* pValues) override;
    HRESULT GetField(VARIANT Index, VARIANT* pField) override;
    HRESULT get_FieldCount(LONG* pValue) override;
    HRESULT get_RowCount(LONGLONG* pValue) override;
    HRESULT Supports(LONG Feature, VARIANT_BOOL* pValue) override;

private:
    friend CESqlComObject;
    ~CESqlRecordSetCom() override = default;
    void FinalRelease();
    CESqlPgRecordSet& RecordSet() const;

    CESqlPgRecordSetPtr recordSet_;
    CESqlColumnCollectionCom* columns_ = nullptr;
};

class CESqlColumnCollectionCom final
    : public CESqlCollectionCom<CESqlColumnCollectionCom, IESqlColumnCollection, IESqlColumn> {
public:
    CESqlColumnCollectionCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    // One column object per column of the record set.
    void Fill(std::shared_ptr<CESqlInterface> root, const CESqlPgRecordSetPtr& recordSet);

private:
    friend CESqlComObject;
    ~CESqlColumnCollectionCom() override = default;
};

class CESqlColumnCom final : public CESqlComObject<CESqlColumnCom, IESqlColumn> {
public:
    CESqlColumnCom() = default;  // count 0; only Release ends it
    static ComClassInfo& Class();
    void SetColumn(CESqlPgRecordSetPtr recordSet, int32_t index) {
        recordSet_ = std::move(recordSet);
        index_ = index;
    }

    HRESULT get_Name(BSTR* pVal) override;
    HRESULT get_Type(LONG* pVal) override;
    HRESULT get_Precision(LONG* pVal) override;
    HRESULT get_Scale(LONG* pVal) override;
    HRESULT get_DefinedSize(LONG* pVal) override;
    HRESULT get_ActualSize(LONG* pVal) override;

private:
    friend CESqlComObject;
    ~CESqlColumnCom() override = default;
    void FinalRelease();
    const CESqlColumn& Column();

    CESqlPgRecordSetPtr recordSet_;
    CESqlPgColumnPtr column_;
    int32_t index_ = 0;
};
