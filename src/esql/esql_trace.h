// Trace texts of the embedded-SQL object model: how a VARIANT reads in a
// trace line, and the lines of a command's parameters.
#pragma once
#include <cstdint>
#include <string>

#include "esql/pgxx_value.h"
#include "kvx/automation/automation.h"

// "Type=<name>" and the value part.
std::string VariantTraceText(const VARIANT* value);
// ", Value=..." (or ", Length=..." first), or nothing, as the type allows;
// a null VARIANT gives ", Value=null".
std::string VariantValueTraceText(const VARIANT* value);
// The type's trace name ("int32", "array<ubyte>", "unknown" ...).
std::string VariantTypeTraceName(VARTYPE type);
// The server type's trace name ("INTEGER", "UNKNOWN" ...).
const char* ServerTypeTraceName(Oid typeOid);

enum class ESqlTraceDirection { In, Out };
// One line "-> Param[name]: Type=..." (or "<- ") at trace level 0; the
// number stands in for an empty name.
void TraceESqlParameters(pgxx::Value& value, int32_t number, const std::u16string& name,
                         ESqlTraceDirection direction);
// The line of the text as written for the trace (same text the tests read).
std::string ParameterTraceLine(pgxx::Value& value, int32_t number, const std::u16string& name,
                               ESqlTraceDirection direction);
