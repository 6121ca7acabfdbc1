// Type tokens of description files: (C++ type, VARIANT type, entry name).
#pragma once

#define KT_BSTR (BSTR, VT_BSTR, nullptr)
#define KT_LONG (LONG, VT_I4, nullptr)
#define KT_ULONG (ULONG, VT_UI4, nullptr)
#define KT_SHORT (SHORT, VT_I2, nullptr)
#define KT_USHORT (USHORT, VT_UI2, nullptr)
#define KT_HYPER (LONGLONG, VT_I8, nullptr)
#define KT_DOUBLE (DOUBLE, VT_R8, nullptr)
#define KT_DATE (DATE, VT_DATE, nullptr)
#define KT_BOOL (VARIANT_BOOL, VT_BOOL, nullptr)
#define KT_VARIANT (VARIANT, VT_VARIANT, nullptr)
#define KT_IUNKNOWN (IUnknown*, VT_UNKNOWN, nullptr)
#define KT_IDISPATCH (IDispatch*, VT_DISPATCH, nullptr)
// u"" joined with the stringized name gives a UTF-16 literal, so KT_IFACE(Foo) names the library
// entry u"Foo".
#define KT_IFACE(I) (I*, VT_USERDEFINED, u"" #I)
#define KT_ENUM(E) (E, VT_USERDEFINED, u"" #E)

#define KVX_TL_CT_(c, vt, n) c
#define KVX_TL_VT_(c, vt, n) vt
#define KVX_TL_TN_(c, vt, n) n
// Each token is a parenthesized triple: KVX_TL_CT(KT_LONG) becomes KVX_TL_CT_ (LONG, VT_I4,
// nullptr), then LONG; the VT and TN forms take the second and third items the same way.
#define KVX_TL_CT(t) KVX_TL_CT_ t
#define KVX_TL_VT(t) KVX_TL_VT_ t
#define KVX_TL_TN(t) KVX_TL_TN_ t
#define KVX_TL_GUID_(d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
    GUID { d1, d2, d3, { b0, b1, b2, b3, b4, b5, b6, b7 } }
// Takes a GUID as one parenthesized group of eleven numbers.
#define KVX_TL_GUID(g) KVX_TL_GUID_ g
