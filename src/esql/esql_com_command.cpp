// The root, command, parameter-collection and parameter objects.
#include <mutex>
#include <new>
#include <string>

#include "esql/esql_com_objects.h"
#include "esql/esql_interface.h"

namespace {

using kvx::automation::View;

// A text put takes the text up to its first zero character; null is empty.
std::u16string PutText(BSTR text) { return text ? std::u16string(text) : std::u16string(); }

// Copies by length, so zero characters inside the text are kept. A null result counts as out of
// memory only when the text had characters.
BSTR NewText(const std::u16string& text) {
    BSTR out = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!out && !text.empty()) throw _com_error(E_OUTOFMEMORY);
    return out;
}

// Automation truth is VARIANT_TRUE, not 1.
VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

// The object starts with count 0; whoever keeps it must add the first reference.
template <class T>
HRESULT CreateObject(T** out) {
    if (!out) return E_POINTER;
    *out = new (std::nothrow) T();
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Registered with the record sets, which hand out cursor values as objects.
HRESULT RecordSetObjectFor(std::shared_ptr<CESqlInterface> root, CESqlPgRecordSetPtr recordSet, IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CESqlRecordSetCom* object = nullptr;
    const HRESULT hr = CreateESqlRecordSetObject(&object);
    if (FAILED(hr)) return hr;
    // This reference goes to the caller with *out.
    object->AddRef();
    object->SetRoot(std::move(root));
    object->SetRecordSet(std::move(recordSet));
    *out = static_cast<IESqlRecordSet*>(object);
    return S_OK;
}

}  // namespace

// Each factory returns an object at count 0 with no root; callers add the reference and set the
// root.
HRESULT CreateESqlInterfaceObject(CESqlInterfaceCom** out) { return CreateObject(out); }
HRESULT CreateESqlCommandObject(CESqlCommandCom** out) { return CreateObject(out); }
HRESULT CreateESqlParameterCollectionObject(CESqlParameterCollectionCom** out) { return CreateObject(out); }
HRESULT CreateESqlParameterObject(CESqlParameterCom** out) { return CreateObject(out); }
HRESULT CreateESqlRecordSetObject(CESqlRecordSetCom** out) { return CreateObject(out); }
HRESULT CreateESqlColumnCollectionObject(CESqlColumnCollectionCom** out) { return CreateObject(out); }
HRESULT CreateESqlColumnObject(CESqlColumnCom** out) { return CreateObject(out); }

// Hands out a root shell with one reference that shares g_ESqlInterface. The first call also
// registers the factory for cursor record sets.
HRESULT MakeESqlRootObject(IDispatch** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    CESqlInterfaceCom* object = nullptr;
    const HRESULT hr = CreateESqlInterfaceObject(&object);
    if (FAILED(hr)) return hr;
    // Every object reachable from here may hand out record sets of cursors.
    static std::once_flag registered;
    std::call_once(registered, [] { SetRecordSetObjectFactory(&RecordSetObjectFor); });
    object->AddRef();
    object->SetRoot(g_ESqlInterface);
    *out = static_cast<IESqlInterface*>(object);
    return S_OK;
}

// ---- IESqlInterface ----

ComClassInfo& CESqlInterfaceCom::Class() {
    static ComClassInfo cls("IESqlInterface", IID_IESqlInterface);
    return cls;
}

// The shell is made before Call, so its own failure reports E_OUTOFMEMORY. Its reference is held
// through the body and dropped on failure, which deletes it and leaves *ppRetval null.
HRESULT CESqlInterfaceCom::CreateCommand(IESqlCommand** ppRetval) {
    if (!ppRetval) return ReportSystem(E_POINTER);
    *ppRetval = nullptr;
    CESqlCommandCom* object = nullptr;
    if (FAILED(CreateESqlCommandObject(&object))) return ReportSystem(E_OUTOFMEMORY);
    object->AddRef();
    const HRESULT hr = Call([&] {
        // Without a root no command can be made; the error leaves through Call as E_FAIL.
        if (!root_) throw _com_error(E_FAIL, u"Not logged in");
        std::shared_ptr<CESqlCommand> command(root_->CreateCommand());
        object->SetRoot(root_);
        object->SetCommand(std::move(command));
    });
    if (FAILED(hr)) {
        object->Release();
        return hr;
    }
    *ppRetval = object;
    return S_OK;
}

// ---- IESqlCommand ----

ComClassInfo& CESqlCommandCom::Class() {
    static ComClassInfo cls("IESqlCommand", IID_IESqlCommand);
    return cls;
}

// Every command member reaches the command through here. A missing command becomes E_FAIL "Command
// is closed" through Call.
CESqlCommand& CESqlCommandCom::Command() const {
    if (!command_) throw _com_error(E_FAIL, u"Command is closed");
    return *command_;
}

// Releases in order: the cached parameter collection, then the active result, then the command;
// the base drops the root last. Parameters keep their own command reference, so the command may
// outlive this shell.
void CESqlCommandCom::FinalRelease() {
    if (parameters_) std::exchange(parameters_, nullptr)->Release();
    SetActiveResult(nullptr);
    command_.reset();
    CESqlComObject::FinalRelease();
}

// The command holds one reference to its active result. It is taken on the new result before the
// old one is released, and nothing changes when the pointer is the same.
void CESqlCommandCom::SetActiveResult(IESqlRecordSet* result) {
    if (result == activeResult_) return;
    if (result) result->AddRef();
    IESqlRecordSet* old = std::exchange(activeResult_, result);
    if (old) old->Release();
}

HRESULT CESqlCommandCom::get_CommandText(BSTR* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = NewText(Command().GetCommandText()); });
}
HRESULT CESqlCommandCom::put_CommandText(BSTR newVal) {
    return Call([&] { Command().SetCommandText(PutText(newVal)); });
}
HRESULT CESqlCommandCom::get_DatabaseName(BSTR* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = NewText(Command().GetDatabaseName()); });
}
HRESULT CESqlCommandCom::put_DatabaseName(BSTR newVal) {
    return Call([&] { Command().SetDatabaseName(PutText(newVal)); });
}
HRESULT CESqlCommandCom::get_CommandType(ESQL_COMMAND_TYPE* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = Command().GetCommandType(); });
}
HRESULT CESqlCommandCom::put_CommandType(ESQL_COMMAND_TYPE newVal) {
    return Call([&] { Command().SetCommandType(newVal); });
}
HRESULT CESqlCommandCom::get_CursorType(ESQL_CURSOR_TYPE* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = Command().GetCursorType(); });
}
HRESULT CESqlCommandCom::put_CursorType(ESQL_CURSOR_TYPE newVal) {
    return Call([&] { Command().SetCursorType(newVal); });
}
HRESULT CESqlCommandCom::get_FetchRows(LONG* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = Command().GetFetchRows(); });
}
HRESULT CESqlCommandCom::put_FetchRows(LONG newVal) {
    return Call([&] { Command().SetFetchRows(newVal); });
}

HRESULT CESqlCommandCom::get_Parameters(IESqlParameterCollection** ppRetval) {
    // The parameter count is read only on the first successful fill. Later reads return that same
    // collection until this shell ends.
    return CachedCollection(parameters_, &CreateESqlParameterCollectionObject, ppRetval,
                            [&](CESqlParameterCollectionCom& collection) {
                                if (!command_) throw _com_error(E_FAIL, u"Command is closed");
                                collection.Fill(root_, command_);
                            });
}

HRESULT CESqlCommandCom::Prepare() {
    return Call([&] { Command().Prepare(); });
}
HRESULT CESqlCommandCom::get_Prepared(VARIANT_BOOL* pRetval) {
    return Guarded(pRetval, [&] { *pRetval = Bool(Command().IsPrepared()); });
}
HRESULT CESqlCommandCom::Execute() {
    return Call([&] {
        // The previous result is dropped before executing, so get_ActiveResult gives null until
        // GetNextResult hands out a new one.
        SetActiveResult(nullptr);
        Command().Execute();
    });
}

HRESULT CESqlCommandCom::GetNextResult(IESqlRecordSet** ppRetval) {
    return Guarded(ppRetval, [&] {
        *ppRetval = nullptr;
        CESqlPgRecordSetPtr next = Command().GetNextResult();
        // When no further result comes, the call returns S_OK with a null out value and no active
        // result.
        if (!next) {
            SetActiveResult(nullptr);
            return;
        }
        // The new shell starts at 0. SetActiveResult adds the command's reference and the AddRef
        // below adds the caller's, making 2.
        CESqlRecordSetCom* object = nullptr;
        const HRESULT hr = CreateESqlRecordSetObject(&object);
        if (FAILED(hr)) throw _com_error(hr);
        object->SetRoot(root_);
        object->SetRecordSet(std::move(next));
        SetActiveResult(object);
        activeResult_->AddRef();
        *ppRetval = activeResult_;
    });
}

HRESULT CESqlCommandCom::get_ActiveResult(IESqlRecordSet** ppRetval) {
    // Runs outside Call: no entry lock is taken, and only a null out pointer is reported.
    if (!ppRetval) return ReportSystem(E_POINTER);
    *ppRetval = nullptr;
    // Only our own record sets can say they are closed; any other object a
    // program stored here is kept as it is.
    if (auto* own = dynamic_cast<CESqlRecordSetCom*>(activeResult_); own && own->IsClosed()) SetActiveResult(nullptr);
    if (activeResult_) activeResult_->AddRef();
    *ppRetval = activeResult_;
    return S_OK;
}

HRESULT CESqlCommandCom::putref_ActiveResult(IESqlRecordSet* newVal) {
    // Null clears the slot. Any IESqlRecordSet, even one not made here, is kept with its own
    // reference.
    SetActiveResult(newVal);
    return S_OK;
}

HRESULT CESqlCommandCom::get_ReturnValue(VARIANT* pRetval) {
    return Guarded(pRetval, [&] { MoveResult(pRetval, [&](VARIANT* v) { Command().GetReturnValue(v); }); });
}

HRESULT CESqlCommandCom::get_RowCount(LONGLONG* pValue) {
    return Guarded(pValue, [&] { *pValue = Command().GetRowCount(); });
}

HRESULT CESqlCommandCom::Close() {
    // Close leaves command_ set, so later members still reach the command object.
    return Call([&] { Command().Close(); });
}

// ---- IESqlParameterCollection ----

ComClassInfo& CESqlParameterCollectionCom::Class() {
    static ComClassInfo cls("IESqlParameterCollection", IID_IESqlParameterCollection);
    return cls;
}

void CESqlParameterCollectionCom::Fill(std::shared_ptr<CESqlInterface> root, std::shared_ptr<CESqlCommand> command) {
    // Root and command are stored before the items are made, because AppendNew hands this->root_
    // to each parameter.
    root_ = std::move(root);
    command_ = std::move(command);
    const int32_t count = command_->GetParameterCount();
    // Parameter i is 0-based here and position i + 1 for the program. A count of 0 or less leaves
    // the collection empty.
    for (int32_t i = 0; i < count; ++i)
        AppendNew(&CreateESqlParameterObject, [&](CESqlParameterCom& p) { p.SetParameter(command_, i); });
}

void CESqlParameterCollectionCom::FinalRelease() {
    // The base clears the items and drops the root before the command is released.
    CESqlCollectionCom::FinalRelease();
    command_.reset();
}

// ---- IESqlParameter ----

ComClassInfo& CESqlParameterCom::Class() {
    static ComClassInfo cls("IESqlParameter", IID_IESqlParameter);
    return cls;
}

void CESqlParameterCom::FinalRelease() {
    // The parameter is dropped before the command it came from.
    parameter_.reset();
    command_.reset();
    CESqlComObject::FinalRelease();
}

CESqlPgParameter& CESqlParameterCom::Parameter() {
    // Fetched from the command by index on first use and kept; later calls reuse it.
    if (!parameter_) {
        if (!command_) throw _com_error(E_FAIL, u"Command is closed");
        parameter_ = command_->GetParameter(index_);
    }
    return *parameter_;
}

HRESULT CESqlParameterCom::get_Name(BSTR* pVal) {
    return Guarded(pVal, [&] { *pVal = NewText(Parameter().Name()); });
}
HRESULT CESqlParameterCom::get_Position(LONG* pVal) {
    return Guarded(pVal, [&] { *pVal = Parameter().Position(); });
}
HRESULT CESqlParameterCom::get_Value(VARIANT* pVal) {
    return Guarded(pVal, [&] { MoveResult(pVal, [&](VARIANT* v) { Parameter().GetValue(v); }); });
}
HRESULT CESqlParameterCom::put_Value(VARIANT newVal) {
    return Call([&] { Parameter().SetValue(newVal); });
}
HRESULT CESqlParameterCom::get_Type(ESQL_PARAMETER_TYPE* pVal) {
    return Guarded(pVal, [&] { *pVal = Parameter().Type(); });
}
HRESULT CESqlParameterCom::put_Type(ESQL_PARAMETER_TYPE newVal) {
    return Call([&] { Parameter().SetType(newVal); });
}
