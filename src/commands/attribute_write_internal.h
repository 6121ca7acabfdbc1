// Shared by the attribute setters: what the setter frame found for a call.
#pragma once
#include <cstdint>

struct CDriverFile;

struct AttributeSetCall {
    CDriverFile* file;      // the open record, the working copy or a new table's record
    int32_t handle;
    int32_t fieldsBefore;   // the open record's field count before any working copy
    int32_t structureEdit;  // the structure-edit flag of the call
};

// The field-definition setters (ids 202 to 224) on field item.
void SetFieldDefinitionNumeric(const AttributeSetCall& call, int32_t item, int32_t id, int32_t value);
// DF_FIELD_NAME.
void SetFieldName(const AttributeSetCall& call, int32_t item, const char* text);

// Record-state, lock and SQL-side setters of a file (attribute_write_table.cpp):
// true when the id is one of theirs (served or refused).
bool SetTableNumeric(const AttributeSetCall& call, int32_t id, int32_t value);
bool SetFieldSqlNumeric(const AttributeSetCall& call, int32_t id, int32_t item, int32_t value);
bool SetTableString(const AttributeSetCall& call, int32_t id, int32_t item, const char* text);
