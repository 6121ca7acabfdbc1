// One foreign-key row of a table: one row per column pair of a constraint.
#pragma once
#include <cstdint>
#include <string>

// ON DELETE rules of a foreign key.
enum SqlRelationDeleteRule : int32_t {
    kOnDeleteNoAction = 0,
    kOnDeleteCascade = 1,
    kOnDeleteSetNull = 2,
    kOnDeleteSetDefault = 3,
    kOnDeleteRestrict = 4,
};

struct CSqlRelation {
    std::string constraintName;
    int32_t childField = 0;    // DataFlex field number of the child column
    int32_t ordinality = 0;    // place of the column pair in the constraint
    int32_t status = 0;
    int32_t onDelete = kOnDeleteNoAction;
    // The ON UPDATE rule as the catalogue has it (a SqlRelationDeleteRule
    // value), kept so that a key written back keeps it.
    int32_t onUpdate = kOnDeleteNoAction;
    std::string schemaName;    // of the parent table
    std::string parentTable;
    std::string parentColumn;
    std::string changeMarks = "|-1";  // "|-1": a new relation not yet on the server
};
