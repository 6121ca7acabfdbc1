// Type libraries compiled in from a description file, their ITypeLib and
// ITypeInfo views, and the Invoke engine that calls an interface's members
// by DISPID with the platform's argument rules.
//
// A description file lists a library's entries with the macros of
// typelib_declare.inc (C++ interfaces, enumerations, records) and
// typelib_define.inc (the description tables); see korvex.tlb.def.
#pragma once
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kvx/automation/variant.h"

namespace kvx::automation {

// Member call through the function table: `args` holds the coerced [in]
// arguments in declared order; `retval` arrives with the VARIANT type the
// result takes and receives it.
using MemberThunk = HRESULT (*)(void* self, VARIANT* args, VARIANT* retval);

struct ParamDescription {
    const OLECHAR* name;
    VARTYPE vt;                // VT_USERDEFINED: `typeName` names an entry of the library
    const OLECHAR* typeName;
    USHORT flags;              // PARAMFLAG_FIN, or PARAMFLAG_FOUT | PARAMFLAG_FRETVAL
};
struct MemberDescription {
    DISPID id;
    INVOKEKIND kind;
    const OLECHAR* name;
    std::vector<ParamDescription> params;
    MemberThunk thunk;
};
struct EnumValueDescription {
    const OLECHAR* name;
    LONG value;
};
struct FieldDescription {
    const OLECHAR* name;
    VARTYPE vt;
    ULONG offset;
};
struct TypeDescription {
    TYPEKIND kind;  // TKIND_DISPATCH (dual interface), TKIND_ENUM or TKIND_RECORD
    const OLECHAR* name;
    GUID guid;
    std::vector<MemberDescription> members;
    std::vector<EnumValueDescription> values;
    std::vector<FieldDescription> fields;
    ULONG size = 0;
    WORD alignment = 0;
};
struct LibraryDescription {
    const OLECHAR* name;
    GUID guid;
    WORD major;
    WORD minor;
    LCID lcid;
    std::vector<TypeDescription> types;
};

// The library of a description (kept for the process; one per description).
KVX_AUTOMATION_API HRESULT TypeLibFromDescription(const LibraryDescription& description, ITypeLib** out);

// IID of an interface declared by a description file (or a standard one).
template <typename I>
struct InterfaceId;
template <>
struct InterfaceId<IUnknown> {
    static constexpr const IID& value = IID_IUnknown;
};
template <>
struct InterfaceId<IDispatch> {
    static constexpr const IID& value = IID_IDispatch;
};

namespace detail {

template <typename P, typename = void>
struct Arg;  // how a C++ parameter type is taken from and given to a VARIANT

// [in] parameters
template <>
struct Arg<BSTR> {
    explicit Arg(VARIANT& v) : v_(v) {}
    BSTR get() { return v_.bstrVal; }
    void Store(VARIANT*) {}
    VARIANT& v_;
};
template <typename T>
struct Arg<T, std::enable_if_t<std::is_integral_v<T> || std::is_floating_point_v<T> || std::is_enum_v<T>>> {
    explicit Arg(VARIANT& v) : v_(v) {}
    T get() {
        if constexpr (std::is_enum_v<T>) return static_cast<T>(v_.lVal);
        else if constexpr (std::is_same_v<T, double>) return v_.dblVal;
        else if constexpr (std::is_same_v<T, float>) return v_.fltVal;
        else if constexpr (sizeof(T) == 8) return static_cast<T>(v_.llVal);
        else if constexpr (sizeof(T) == 4) return static_cast<T>(v_.lVal);
        else if constexpr (sizeof(T) == 2) return static_cast<T>(v_.iVal);
        else return static_cast<T>(v_.bVal);
    }
    void Store(VARIANT*) {}
    VARIANT& v_;
};
template <>
struct Arg<VARIANT> {
    explicit Arg(VARIANT& v) : v_(v) {}
    VARIANT get() { return v_; }  // the caller's value as given, not a copy of what it owns
    void Store(VARIANT*) {}
    VARIANT& v_;
};
template <typename I>
struct Arg<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
    explicit Arg(VARIANT& v) : v_(v) {}
    I* get() { return static_cast<I*>(v_.byref); }  // the engine's QueryInterface result
    void Store(VARIANT*) {}
    VARIANT& v_;
};

// [out, retval] parameters
template <typename T>
struct Arg<T*, std::enable_if_t<!std::is_base_of_v<IUnknown, T> && !std::is_same_v<T, OLECHAR>>> {
    explicit Arg(VARIANT&) {}
    T* get() { return &value_; }
    void Store(VARIANT* r) {
        if constexpr (std::is_same_v<T, VARIANT>) {
            *r = value_;  // moved: the result owns what the member put there
        } else if constexpr (std::is_same_v<T, BSTR>) {
            r->bstrVal = value_;
        } else if constexpr (std::is_pointer_v<T>) {
            using I = std::remove_pointer_t<T>;
            static_assert(std::is_base_of_v<IUnknown, I>);
            if constexpr (std::is_base_of_v<IDispatch, I>) r->pdispVal = value_;
            else r->punkVal = value_;
        } else if constexpr (std::is_enum_v<T>) {
            r->lVal = static_cast<LONG>(value_);
        } else if constexpr (std::is_same_v<T, double>) {
            r->dblVal = value_;
        } else if constexpr (std::is_same_v<T, float>) {
            r->fltVal = value_;
        } else if constexpr (sizeof(T) == 8) {
            r->llVal = static_cast<LONGLONG>(value_);
        } else if constexpr (sizeof(T) == 4) {
            r->lVal = static_cast<LONG>(value_);
        } else if constexpr (sizeof(T) == 2) {
            r->iVal = static_cast<SHORT>(value_);
        } else {
            r->bVal = static_cast<BYTE>(value_);
        }
    }
    T value_{};
};

template <typename M>
struct MemberTraits;
template <typename C, typename... P>
struct MemberTraits<HRESULT (C::*)(P...)> {
    template <HRESULT (C::*M)(P...), size_t... I>
    static HRESULT Call(C* object, VARIANT* args, [[maybe_unused]] VARIANT* retval, std::index_sequence<I...>) {
        std::tuple<Arg<P>...> holders{Arg<P>(args[I])...};
        HRESULT hr = (object->*M)(std::get<I>(holders).get()...);
        if (SUCCEEDED(hr)) (std::get<I>(holders).Store(retval), ...);
        return hr;
    }
    template <HRESULT (C::*M)(P...)>
    static HRESULT Thunk(void* self, VARIANT* args, VARIANT* retval) {
        return Call<M>(static_cast<C*>(self), args, retval, std::index_sequence_for<P...>{});
    }
};

}  // namespace detail

template <auto M>
HRESULT Thunk(void* self, VARIANT* args, VARIANT* retval) {
    return detail::MemberTraits<decltype(M)>::template Thunk<M>(self, args, retval);
}

}  // namespace kvx::automation

// The platform functions have C linkage, as the platform gives them.
extern "C" {
// The driver's own type library: the compiled-in library, whatever the path
// (there is no file to load, search or retry).
KVX_AUTOMATION_API HRESULT LoadTypeLib(LPCOLESTR szFile, ITypeLib** pptlib);
// The record description of a record entry of a type library.
KVX_AUTOMATION_API HRESULT GetRecordInfoFromTypeInfo(ITypeInfo* pTypeInfo, IRecordInfo** ppRecInfo);
// Names to DISPIDs through a type description (member names without regard to case).
KVX_AUTOMATION_API HRESULT DispGetIDsOfNames(ITypeInfo* ptinfo, LPOLESTR* rgszNames, UINT cNames, DISPID* rgdispid);
// IDispatch::Invoke through a type description: `_this` is the object's
// dual interface. A member that fails gives DISP_E_EXCEPTION with EXCEPINFO
// filled from the thread's error information.
KVX_AUTOMATION_API HRESULT DispInvoke(void* _this, ITypeInfo* ptinfo, DISPID dispidMember, WORD wFlags,
                                      DISPPARAMS* pparams, VARIANT* pvarResult, EXCEPINFO* pexcepinfo,
                                      UINT* puArgErr);

}  // extern "C"

namespace kvx::automation {
// An enumerator over copies of the given VARIANTs; clones share the copies,
// which live as long as any enumerator does.
KVX_AUTOMATION_API HRESULT CreateVariantEnumerator(const VARIANT* items, ULONG count, IEnumVARIANT** out);
}  // namespace kvx::automation
