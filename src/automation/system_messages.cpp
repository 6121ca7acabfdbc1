// The English texts the system's message table gives for the status codes
// the driver meets; other codes have none here.
#include "kvx/automation/types.h"

namespace kvx::automation {

// Looks the code up by exact value and returns a text in static storage that lasts for the whole
// process and must not be freed. A code not listed gives null, so callers need their own fallback.
const OLECHAR* SystemMessage(HRESULT hr) {
    struct Entry {
        HRESULT hr;
        const OLECHAR* text;
    };
    // Constant data with S_OK included, so success also has a text and the table needs no set-up
    // before first use.
    static constexpr Entry kTexts[] = {
        {S_OK, u"The operation completed successfully."},
        {E_NOTIMPL, u"Not implemented"},
        {E_NOINTERFACE, u"No such interface supported"},
        {E_POINTER, u"Invalid pointer"},
        {E_ABORT, u"Operation aborted"},
        {E_FAIL, u"Unspecified error"},
        {E_UNEXPECTED, u"Catastrophic failure"},
        {E_ACCESSDENIED, u"Access is denied."},
        {E_HANDLE, u"The handle is invalid."},
        {E_OUTOFMEMORY, u"Not enough memory resources are available to complete this operation."},
        {E_INVALIDARG, u"The parameter is incorrect."},
        {DISP_E_UNKNOWNINTERFACE, u"Unknown interface."},
        {DISP_E_MEMBERNOTFOUND, u"Member not found."},
        {DISP_E_PARAMNOTFOUND, u"Parameter not found."},
        {DISP_E_TYPEMISMATCH, u"Type mismatch."},
        {DISP_E_UNKNOWNNAME, u"Unknown name."},
        {DISP_E_NONAMEDARGS, u"No named arguments."},
        {DISP_E_BADVARTYPE, u"Bad variable type."},
        {DISP_E_EXCEPTION, u"Exception occurred."},
        {DISP_E_OVERFLOW, u"Out of present range."},
        {DISP_E_BADINDEX, u"Invalid index."},
        {DISP_E_UNKNOWNLCID, u"Unknown language."},
        {DISP_E_ARRAYISLOCKED, u"Memory is locked."},
        {DISP_E_BADPARAMCOUNT, u"Invalid number of parameters."},
        {DISP_E_PARAMNOTOPTIONAL, u"Parameter not optional."},
        {DISP_E_BADCALLEE, u"Invalid callee."},
        {DISP_E_NOTACOLLECTION, u"Does not support a collection."},
        {DISP_E_DIVBYZERO, u"Division by zero."},
        {TYPE_E_ELEMENTNOTFOUND, u"Element not found."},
        {TYPE_E_LIBNOTREGISTERED, u"Library not registered."},
        {TYPE_E_WRONGTYPEKIND, u"Wrong type kind in function."},
        {TYPE_E_CANTLOADLIBRARY, u"Error loading type library/DLL."},
    };
    // Linear scan in which the first entry whose code equals hr wins.
    for (const Entry& e : kTexts)
        if (e.hr == hr) return e.text;
    return nullptr;
}

}  // namespace kvx::automation
