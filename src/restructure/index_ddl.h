// The index side of a structure edit's DDL: which segments need inverse-key
// columns, which index may be the primary key, the key columns' column
// lists, and the statements that create and drop server indexes. Every
// statement is handed back to the caller, which runs it in the edit's one
// transaction (or collects it in scripting mode).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kvx/driver_entries.h"
#include "restructure/edit_progress.h"

struct CDriverFile;
struct CDriverIndex;

namespace restructure {

// Flags of DBDK_StructureEnd read here.
constexpr int32_t kEndInverseKeysForAll = 0x20;  // inverse-key columns serve every DESC or case-insensitive segment
constexpr int32_t kEndSingleInverseKey = 0x40;   // one "_INVERSE_KEY" column per field

// Adds the inverse-key columns the index segments need to w's list (marking
// their fields "|0"), and gives up the primary key of an index that cannot
// be one. 0, or -1 when memory runs out (DataFlex error 10 set).
int16_t PlanInverseKeyColumns(CDriverFile* w, int32_t flags);
// Makes the key columns of every index fit to be keys (NOT NULL, a
// default, citext for case-insensitive segments when the server has it),
// and settles which indexes must be created: two indexes with the same key
// give one server index. A column the table has is never changed by an
// index: the program asks for NULL or type changes itself. Always 0.
int16_t PrepareIndexKeyColumns(CDriverFile* w);
// The statements that add the inverse-key columns planned in this edit to
// table q and fill them from their fields (IF NOT EXISTS: the table may have
// them already).
void AppendNewInverseKeyColumns(const CDriverFile* w, const std::string& q, std::vector<std::string>* out);
// The column list of index, without the parentheses.
std::string AppendIndexColumnList(const CDriverFile* w, int32_t flags, int32_t index);
// The index's own tablespace, else the table's index tablespace, else the
// driver's default index tablespace; empty for none.
std::string GetIndexTablespace(const CDriverFile* w, const CDriverIndex* index);
// The statements that drop the server index (or primary-key constraint)
// named name of DataFlex index number index.
void DropSqlIndex(const CDriverFile* w, int32_t index, const std::string& name, std::vector<std::string>* out);
// Whether the index name of the table's schema is no other table's index
// (an ".int" copied from another table's names that table's indexes):
// another table's index is never dropped, and the edit is refused, the
// text naming both tables and ending in refusal (raised). False too when
// the question failed (raised).
bool IndexNameIsOwn(CDriverFile* w, const std::string& name, const char* refusal);
// The end of that refusal where an index of the table was to be dropped.
constexpr const char* kNotDropped = "it is not dropped";
// The statements of every index marked new ("|-1"), table q: each dropped
// first when the table exists, then created as the primary-key constraint
// or a unique index. Each index is announced in notes. False (raised) when
// a name to drop is another table's index.
bool CreateSqlIndexes(CDriverFile* w, int32_t flags, const std::string& q, bool existingTable,
                      Announcements* notes, std::vector<std::string>* out);

// Plan and prepare, as the end of an edit does before its DDL: false when
// the plan failed (the error raised).
bool PrepareIndexDdl(CDriverFile* w, int32_t flags);

}  // namespace restructure
