// The driver's type library as C++: the seven dual interfaces, the three
// enumerations and the ESqlTimestamp record, with their IIDs, from
// korvex.tlb.def. KorvexTypeLib() (also LoadTypeLib) gives the library.
#pragma once
#define KVX_TYPELIB_FILE "kvx/automation/korvex.tlb.def"
#include "kvx/automation/typelib_declare.inc"
#undef KVX_TYPELIB_FILE

static_assert(sizeof(ESqlTimestamp) == 16 && alignof(ESqlTimestamp) == 4);
