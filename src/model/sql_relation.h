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
    std::string m_Name;           // the constraint's name; rows of one name form one key
    int32_t m_ChildField = 0;     // DataFlex field number of the child column
    int32_t m_Ordinality = 0;     // place of the column pair in the constraint
    int32_t m_Status = 0;         // 1 read from the catalogue, 0 added by the program
    int32_t m_DeleteRule = kOnDeleteNoAction;
    // The ON UPDATE rule as the catalogue has it (a SqlRelationDeleteRule
    // value), kept so that a key written back keeps it.
    int32_t m_UpdateRule = kOnDeleteNoAction;
    std::string m_Schema;         // of the parent table
    std::string m_ParentTable;
    std::string m_ParentColumn;
    std::string m_Marks = "|-1";  // "|-1": a new relation not yet on the server
};
