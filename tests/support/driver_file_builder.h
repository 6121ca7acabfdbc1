// A driver file record built without a server: a table definition with the
// columns given, the record over it, the field array as the open builds it
// from the server's columns, and a small stand-in for the runtime that keeps
// what the driver reports.
#pragma once
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kvx/loader_globals.h"
#include "model/driver_file.h"
#include "model/table_definition.h"
#include "pg/pg_sql_api.h"
#include "runtime/driver_state.h"
#include "support/reported_errors.h"

namespace kvx_test {

// The runtime's side: the errors reported (the first one stays pending),
// the date format, ".int" words compared without case, the record attached
// to a handle and the ".int" files the driver is done with.
struct BuildRuntime : ReportedErrors<true> {
    static inline int32_t dateFormat = 0;
    static inline void* fileData = nullptr;
    static inline int32_t intFileDone = 0;

    static void Reset() {
        errors.clear();
        pending = 0;
        dateFormat = 0;
        fileData = nullptr;
        intFileDone = 0;
    }
    static int16_t Compare(int32_t, const char* a, const char* b, int32_t) { return strcasecmp(a, b) == 0 ? 2 : 0; }
    static int32_t Attribute(int32_t, int32_t, int32_t, int32_t id) { return id == DF_DATE_FORMAT ? dateFormat : 0; }
    static void* FileData(int32_t) { return fileData; }
    static void IntDone(int32_t flag) {
        if (flag == 0) ++intFileDone;
    }
    static LoaderGlobals Table() {
        LoaderGlobals table{};
        table.ReportError = Report;
        table.GetLastError = LastError;
        table.CompareText = Compare;
        table.AttributeGetNumeric = Attribute;
        table.GetFileData = FileData;
        table.IntFileDone = IntDone;
        return table;
    }
};

// A server column as the catalogue describes it.
struct ColumnShape {
    const char* name;
    uint32_t typeOid;
    uint32_t length;
    uint32_t scale = 0;
    const char* defaultText = nullptr;
    uint8_t computed = 0;
    uint8_t sequence = 0;
};

inline void AddColumns(CTableDefinition& table, const std::vector<ColumnShape>& columns) {
    for (const ColumnShape& c : columns) {
        auto* column = new CColumnDefinition;
        std::strcpy(column->name, c.name);
        column->typeOid = c.typeOid;
        column->length = c.length;
        column->scale = c.scale;
        if (c.defaultText) {
            std::strcpy(column->defaultText, c.defaultText);
            column->hasDefault = 1;
        }
        column->isComputed = c.computed;
        column->hasSequenceDefault = c.sequence;
        table.AddColumn(column);
    }
}

// The runtime's stand-in and a driver state of the test's own for each test,
// and a record over a table definition to build on.
class DriverFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        BuildRuntime::Reset();
        globals_ = BuildRuntime::Table();
        savedGlobals_ = g_LoaderGlobals;
        g_LoaderGlobals = &globals_;
        savedState_ = GetDriverState();
        SetDriverState(&state_);
    }
    void TearDown() override {
        FreeDriverFile(file_);
        file_ = nullptr;
        SetDriverState(savedState_);
        g_LoaderGlobals = savedGlobals_;
    }

    // A new record over table (in place of the last one), with the database
    // interface attached.
    void NewFile(CTableDefinition* table) {
        FreeDriverFile(file_);
        table->loaded = 1;
        file_ = AllocateDriverFile();
        file_->dbms = &api_;
        file_->tableDefinition = table;
    }
    // The field array of the table's columns, as the open builds it.
    void BuildFields() {
        ASSERT_EQ(BuildFieldArrayFromColumns(file_), 0);
        file_->hasRecnum = file_->fields[0].value != nullptr;
    }
    std::vector<int32_t> ErrorNumbers() const {
        return BuildRuntime::Numbers();
    }

    LoaderGlobals globals_{};
    LoaderGlobals* savedGlobals_ = nullptr;
    DriverState state_{};
    DriverState* savedState_ = nullptr;
    CPgSqlApi api_;
    CDriverFile* file_ = nullptr;
};

}  // namespace kvx_test
