// The driver's compiled-in type library.
#include "kvx/automation/korvex.h"

#define KVX_TYPELIB_FILE "kvx/automation/korvex.tlb.def"
#include "kvx/automation/typelib_define.inc"
#undef KVX_TYPELIB_FILE

// The path is not read; every call gets the compiled-in library from KorvexTypeLib.
HRESULT LoadTypeLib(LPCOLESTR, ITypeLib** pptlib) {
    if (!pptlib) return E_INVALIDARG;
    return KorvexTypeLib(pptlib);
}
