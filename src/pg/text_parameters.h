// Texts bound as statement parameters: names from a table definition, a
// program or the catalogue reach the server as values ($1, $2, ...), never
// spliced into the statement text.
#pragma once
#include <initializer_list>
#include <string>

#include "model/field_value_buffer.h"
#include "model/type_mapping.h"

// A parameter list of the texts in order, $1 for the first; each of type
// typeOid.
CFieldValueList TextParameters(std::initializer_list<std::string> texts, uint32_t typeOid = kPgText);
