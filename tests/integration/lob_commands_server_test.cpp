// Large objects through CALL_DRIVER in this process against the real
// server: the immediate commands on the current row, changes staged in a
// field's buffer and carried out by the save, chunked reads, and the row
// safety when the find's cursor has left the pool.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/lob_commands.h"
#include "kvx/driver_entries.h"
#include "model/dbms.h"
#include "model/driver_file.h"
#include "model/fetch_selection.h"
#include "model/field_values.h"
#include "model/record_buffer.h"
#include "pg/pg_sql_api.h"
#include "support/host_driver_fixture.h"

namespace {

constexpr int32_t kBody = 2;

class LobServer : public kvx_test::HostDriverSchemaTest {
protected:
    LobServer() : HostDriverSchemaTest("kvx_a6_", "kvx_a6_s_") {}

    void SetUp() override {
        HostDriverSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        for (const char* name : {"doc", "other"}) {
            admin_.Exec("create table " + schema_ + "." + name + " (id int not null, body oid)");
            admin_.Exec("create unique index on " + schema_ + "." + name + " (id)");
            std::ofstream(ints_ / (std::string(name) + ".int"))
                << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_ << "\nSCHEMA_NAME "
                << schema_ << "\nPG_NAMESPACE " << schema_ << "\nTABLE_NAME " << name
                << "\nNUMBER_DF_FIELDS 2\n\nFIELD_NUMBER 1\nFIELD_INDEX 1\n"
                   "\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\nINDEX_SEGMENT_FIELD 1\n";
        }
        // keyed has RECNUM, a unique primary index: the column-fetch cache
        // chooses its finds' columns, and a first find fetches the key alone.
        admin_.Exec("create table " + schema_ + ".keyed (\"RECNUM\" int8 not null, id int, body oid)");
        admin_.Exec("create unique index on " + schema_ + ".keyed (\"RECNUM\")");
        std::ofstream(ints_ / "keyed.int") << "DRIVER_NAME KVX_PG\nSERVER_NAME " << host_ << "\nDB_NAME " << database_
                                           << "\nSCHEMA_NAME " << schema_ << "\nPG_NAMESPACE " << schema_
                                           << "\nTABLE_NAME keyed\nNUMBER_DF_FIELDS 2\n";
        const std::string rows = "(1, lo_from_bytea(0, '0123456789')), (2, null), (3, lo_from_bytea(0, 'third-row'))";
        admin_.Exec("insert into " + schema_ + ".doc values " + rows);
        admin_.Exec("insert into " + schema_ + ".keyed select id, id, body from (values " + rows + ") v(id, body)");
        admin_.Exec("insert into " + schema_ + ".other values (1, null), (2, null), (3, null)");
        runtime_.ClearError();
        kvx_test::LoginDriver(host_, database_);
        ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        file_ = Open("doc", &doc_);
        ASSERT_NE(file_, nullptr) << runtime_.LastErrorText();
        ASSERT_NE(Open("other", &other_), nullptr);
        ASSERT_NE(Open("keyed", &keyed_), nullptr);
        target_ = doc_;
        ASSERT_EQ(file_->fields[kBody].nativeDataType, 26);
    }
    void TearDown() override {
        for (const char* name : {"doc", "keyed"})
            admin_.Exec("select lo_unlink(body) from " + schema_ + "." + name +
                        " where body in (select oid from pg_largeobject_metadata)");
        HostDriverSchemaTest::TearDown();
    }

    // An EQ find on index 1 by id; keyed has RECNUM instead (index 0).
    uint16_t Find(int32_t handle, int32_t id) {
        DBDK_FileClear(handle);
        const std::string text = std::to_string(id);
        CDriverFile* file = static_cast<CDriverFile*>(runtime_.FileData(handle));
        const int32_t key = handle == keyed_ ? 0 : 1;
        PutFieldValue(file, key, text.data(), static_cast<int32_t>(text.size()));
        runtime_.ClearError();
        DBDK_RecordFind(handle, key, 2);
        return runtime_.LastError();
    }
    int32_t Call(int32_t function, const char* s1 = nullptr, const char* s2 = nullptr, int64_t number = kBody) {
        std::string a = s1 ? s1 : "", b = s2 ? s2 : "";
        runtime_.ClearError();
        return DBDK_Driver(target_, "KVX_PG", s1 ? a.data() : nullptr, s2 ? b.data() : nullptr, number, nullptr,
                           function);
    }
    // A queued command with its record; the record's length comes back.
    int32_t Queue(int32_t function, const void* data, uint32_t length, uint32_t offset = kLobContinue,
                  uint32_t* lengthOut = nullptr, uint16_t size = 22) {
        uint8_t record[22] = {};
        const int32_t field = kBody;
        const uint64_t address = reinterpret_cast<uintptr_t>(data);
        std::memcpy(record, &size, 2);
        std::memcpy(record + 2, &field, 4);
        std::memcpy(record + 6, &address, 8);
        std::memcpy(record + 14, &length, 4);
        std::memcpy(record + 18, &offset, 4);
        const int32_t result = Call(function, nullptr, nullptr, static_cast<int64_t>(reinterpret_cast<uintptr_t>(record)));
        if (lengthOut) std::memcpy(lengthOut, record + 14, 4);
        return result;
    }
    uint16_t Save() {
        runtime_.ClearError();
        DBDK_RecordSave(target_);
        return runtime_.LastError();
    }
    std::string Server(int32_t id, const std::string& table = "doc") {
        return admin_.Value("select encode(lo_get(body), 'escape') from " + schema_ + "." + table + " where id = " +
                                std::to_string(id),
                            "<null>");
    }
    std::string Value() {
        const CDriverField& f = file_->fields[kBody];
        return std::string(f.value ? f.value : "", static_cast<size_t>(std::max(f.valueLength, 0)));
    }
    void Begin() { DBDK_TransactionStart(); }
    void Commit() { DBDK_TransactionCommit(); }

    int32_t doc_ = 0;
    int32_t other_ = 0;
    int32_t keyed_ = 0;
    int32_t target_ = 0;  // the table the commands go to
    CDriverFile* file_ = nullptr;
};

TEST_F(LobServer, ReadAndLengthAfterAPlainFind) {
    ASSERT_EQ(Find(doc_, 1), 0);
    EXPECT_EQ(Call(68), 10);
    EXPECT_EQ(Call(65, "0"), static_cast<int32_t>(std::min(10, file_->fields[kBody].bufferLength)));
    const std::string first = Value();
    EXPECT_EQ(first, std::string("0123456789").substr(0, first.size()));
    EXPECT_EQ(Server(1), "0123456789");
    // A row without an object reads as nothing and has length 0.
    ASSERT_EQ(Find(doc_, 2), 0);
    EXPECT_EQ(Call(65, "0"), 0);
    EXPECT_EQ(Value(), "");
    EXPECT_EQ(Call(68), 0);
    // Not a large-object column; a missing text.
    EXPECT_EQ(Call(68, nullptr, nullptr, 1), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    EXPECT_EQ(Call(65, nullptr), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
}

// Each refused change says why, so the program can tell: one after a find
// that did not lock the row, one on an object the row names but the server
// no longer holds. Nothing changes on the server.
TEST_F(LobServer, RefusedImmediateChangesSayWhy) {
    const std::filesystem::path source = root_ / "lob.bin";
    std::ofstream(source) << "from a file";
    struct Case {
        int32_t function;
        const char* s1;
        const char* s2;
    };
    const Case cases[] = {{66, nullptr, nullptr}, {67, nullptr, nullptr}, {69, root_.c_str(), "lob.bin"},
                          {70, "3", "1"},         {71, "3", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // Found outside a transaction: the row is not locked.
        ASSERT_EQ(Find(doc_, 1), 0);
        PutFieldValue(file_, kBody, "x", 1);
        runtime_.ClearErrorLog();
        EXPECT_EQ(Call(c.function, c.s1, c.s2), -1);
        ASSERT_EQ(runtime_.Errors().size(), 1u);
        EXPECT_EQ(runtime_.Errors()[0].number, 25000);
        EXPECT_NE(runtime_.Errors()[0].text.find("lock"), std::string::npos) << runtime_.Errors()[0].text;
        EXPECT_EQ(Server(1), "0123456789");

        // The row names an object that another user deleted.
        if (c.function == 69) continue;  // a new object replaces it
        admin_.Exec("update " + schema_ + ".doc set body = lo_from_bytea(0, 'gone') where id = 3");
        admin_.Exec("select lo_unlink(body) from " + schema_ + ".doc where id = 3");
        Begin();
        ASSERT_EQ(Find(doc_, 3), 0);
        PutFieldValue(file_, kBody, "x", 1);
        runtime_.ClearErrorLog();
        EXPECT_EQ(Call(c.function, c.s1, c.s2), -1);
        ASSERT_FALSE(runtime_.Errors().empty());
        EXPECT_EQ(runtime_.Errors()[0].number, 25000);
        EXPECT_NE(runtime_.Errors()[0].text.find("does not exist"), std::string::npos) << runtime_.Errors()[0].text;
        DBDK_TransactionAbort();
        EXPECT_EQ(Server(1), "0123456789");
    }
}

TEST_F(LobServer, ImmediateChangesInsideATransaction) {
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    EXPECT_EQ(Call(70, "3", "1"), 0);
    EXPECT_EQ(Call(71, "6"), 0);
    // Counts and offsets from the program are checked.
    EXPECT_EQ(Call(70, "-1", "1"), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    EXPECT_EQ(Call(70, "2", "0"), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    uint8_t record[22] = {};
    const uint16_t size = 22;
    const int32_t field = kBody;
    std::memcpy(record, &size, 2);
    std::memcpy(record + 2, &field, 4);
    EXPECT_EQ(Call(107, nullptr, nullptr, static_cast<int64_t>(reinterpret_cast<uintptr_t>(record))), 0);
    uint32_t length = 0;
    std::memcpy(&length, record + 14, 4);
    EXPECT_EQ(length, 6u);
    Commit();
    EXPECT_EQ(Server(1), "   345");

    // A write to a row without an object makes one and stores it in the row.
    Begin();
    ASSERT_EQ(Find(doc_, 2), 0);
    PutFieldValue(file_, kBody, "new", 3);
    EXPECT_EQ(Call(66), 0);
    EXPECT_EQ(Call(67), 0);
    EXPECT_EQ(Call(68), 6);
    Commit();
    EXPECT_EQ(Server(2), "newnew");

    // A client file becomes the object.
    const std::filesystem::path source = root_ / "lob.bin";
    std::ofstream(source) << "from a file";
    Begin();
    ASSERT_EQ(Find(doc_, 3), 0);
    EXPECT_EQ(Call(69, root_.c_str(), "lob.bin"), 0);
    // A file that cannot be read leaves the row's object as it was.
    EXPECT_EQ(Call(69, root_.c_str(), "missing.bin"), -1);
    EXPECT_EQ(Call(68), 11);
    Commit();
    EXPECT_EQ(Server(3), "from a file");
}

// Inside a transaction the program began with its own embedded SQL an
// object read, and a save that carries out a staged object change, are part
// of it: no transaction of their own commits the program's. The program's
// rollback keeps nothing of it, its commit all.
TEST_F(LobServer, ObjectWorkInsideTheProgramsSqlTransactionEndsNoneOfIt) {
    const auto sql = [&](const std::string& text) {
        Call(22, nullptr, text.c_str(), 0);
        return Call(22, nullptr, nullptr, 5);
    };
    const std::string kept = "select count(*) from " + schema_ + ".other where id = 9";
    for (bool staged : {false, true}) {
        for (const char* end : {"rollback", "commit"}) {
            SCOPED_TRACE(std::string(staged ? "a staged save, " : "a read, ") + end);
            admin_.Exec("delete from " + schema_ + ".other where id = 9");
            admin_.Exec("update " + schema_ + ".doc set body = lo_from_bytea(0, '0123456789') where id = 1");
            ASSERT_EQ(sql("begin"), 0) << runtime_.LastErrorText();
            ASSERT_EQ(sql("insert into " + schema_ + ".other values (9, null)"), 0) << runtime_.LastErrorText();
            ASSERT_EQ(Find(doc_, 1), 0);
            if (staged) {
                const std::string bytes = "staged";
                EXPECT_EQ(Queue(104, bytes.data(), static_cast<uint32_t>(bytes.size())), 0) << runtime_.LastErrorText();
                EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
            } else {
                EXPECT_EQ(Call(68), 10) << runtime_.LastErrorText();
            }
            EXPECT_EQ(admin_.Value(kept), "0") << "nothing committed before the program's end";
            EXPECT_EQ(sql(end), 0) << runtime_.LastErrorText();
            const bool commit = std::string(end) == "commit";
            EXPECT_EQ(admin_.Value(kept), commit ? "1" : "0");
            EXPECT_EQ(Server(1), commit && staged ? "staged" : "0123456789");
        }
    }
}

// An object operation the server refuses inside the program's transaction
// (the row's object was deleted by another user) rolls that transaction
// back on the server: the commit must say so, not pass over it.
TEST_F(LobServer, RefusedObjectOperationInsideATransactionFailsItsCommit) {
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Call(70, "3", "1"), 0);
    ASSERT_EQ(Find(doc_, 3), 0);
    admin_.Exec("select lo_unlink(body) from " + schema_ + ".doc where id = 3");
    EXPECT_EQ(Call(68), -1);
    runtime_.ClearErrorLog();
    Commit();
    ASSERT_FALSE(runtime_.Errors().empty()) << "the commit passed over a transaction the server rolled back";
    EXPECT_EQ(runtime_.Errors().back().number, 25000);
    EXPECT_NE(runtime_.Errors().back().text.find("was rolled back"), std::string::npos)
        << runtime_.Errors().back().text;
    EXPECT_EQ(Server(1), "0123456789");
}

TEST_F(LobServer, StagedChangesCarriedOutBySave) {
    struct Case {
        const char* name;
        int32_t id;
        std::vector<std::pair<int32_t, std::string>> queued;  // id and bytes (or length for 108)
        std::string row;
    };
    const std::vector<Case> cases = {
        {"write", 1, {{104, "staged"}}, "staged"},
        {"writeAppend", 1, {{104, "ab"}, {105, "cd"}}, "abcd"},
        {"append", 3, {{105, "+more"}}, "third-row+more"},
        {"newObject", 2, {{104, "fresh"}}, "fresh"},
        {"length", 3, {{108, "5"}}, "third"},
        {"nullify", 1, {{110, ""}}, "<null>"},
        {"nullifyWithout", 2, {{110, ""}}, "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        admin_.Exec("update " + schema_ + ".doc set body = case id when 1 then lo_from_bytea(0, '0123456789') "
                    "when 3 then lo_from_bytea(0, 'third-row') end");
        ASSERT_EQ(Find(doc_, c.id), 0);
        for (const auto& [function, bytes] : c.queued) {
            const uint32_t n = function == 108 ? static_cast<uint32_t>(std::stoul(bytes))
                                               : static_cast<uint32_t>(bytes.size());
            EXPECT_EQ(Queue(function, function == 108 || function == 110 ? nullptr : bytes.data(), n), 0)
                << runtime_.LastErrorText();
        }
        EXPECT_EQ(file_->recordState, kRecordChanged);
        EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
        EXPECT_EQ(file_->fields[kBody].lobBuffer, nullptr);
        EXPECT_EQ(Server(c.id), c.row);
    }
}

// Every row's object as the server holds it, by a separate connection.
std::string AllObjects(kvx_test::Admin& admin, const std::string& schema) {
    return admin.Value("select string_agg(id || ':' || coalesce(body::text, '-') || ':' || "
                       "coalesce(md5(lo_get(body)), '-'), ',' order by id) from " + schema + ".doc");
}

// A save the server refuses writes no staged change anywhere: the change
// stays pending, and a save that then succeeds carries it out on its own row.
TEST_F(LobServer, RefusedSaveTouchesNoObjectAndKeepsTheStagedChange) {
    admin_.Exec("alter table " + schema_ + ".doc add check (id < 100)");
    const std::string big(200000, 'B');
    struct Stage {
        const char* name;
        int32_t function;
        std::string bytes;
        std::string onRow3, onNewRow;  // after the retry
    };
    const std::vector<Stage> stages = {
        {"write", 104, big, big, big},
        {"append", 105, "+more", "third-row+more", "+more"},
        {"truncate", 108, "5", "third", "<null>"},
        {"null", 110, "", "<null>", "<null>"},
    };
    for (const Stage& stage : stages) {
        for (const bool insert : {true, false}) {
            SCOPED_TRACE(std::string(stage.name) + (insert ? " on a duplicate-key insert" : " on a refused update"));
            admin_.Exec("delete from " + schema_ + ".doc where id > 3");
            admin_.Exec("update " + schema_ + ".doc set body = case id when 1 then lo_from_bytea(0, '0123456789') "
                        "when 3 then lo_from_bytea(0, 'third-row') end");
            if (insert) {
                DBDK_FileClear(doc_);
                DBDK_FieldPutString(doc_, 1, "1", 0, 1);  // row 1 has this key
            } else {
                ASSERT_EQ(Find(doc_, 3), 0);
                DBDK_FieldPutString(doc_, 1, "500", 0, 3);  // refused by the CHECK
            }
            const int32_t before = file_->recordState;
            const uint32_t n = stage.function == 108 ? 5u : static_cast<uint32_t>(stage.bytes.size());
            ASSERT_EQ(Queue(stage.function, stage.bytes.empty() ? nullptr : stage.bytes.data(), n), 0)
                << runtime_.LastErrorText();
            const int32_t mode = file_->fields[kBody].lobBuffer->mode;
            const std::string objects = AllObjects(admin_, schema_);
            EXPECT_NE(Save(), 0);
            EXPECT_EQ(AllObjects(admin_, schema_), objects);
            ASSERT_NE(file_->fields[kBody].lobBuffer, nullptr);
            EXPECT_EQ(file_->fields[kBody].lobBuffer->mode, mode);
            EXPECT_EQ(file_->recordState, insert ? kNoRecord : before);

            // The same record with a key the server takes.
            DBDK_FieldPutString(doc_, 1, insert ? "7" : "3", 0, 1);
            EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
            EXPECT_EQ(file_->fields[kBody].lobBuffer, nullptr);
            EXPECT_EQ(Server(insert ? 7 : 3), insert ? stage.onNewRow : stage.onRow3);
            EXPECT_EQ(Server(1), "0123456789");
            if (insert) {
                EXPECT_EQ(Server(3), "third-row");
            }
        }
    }
}

// A record found with NULL in its nullable unique key: a refused save puts
// the NULL key back with the buffer, so the retry writes the row and its
// staged change there, never on the row whose key is ''.
TEST_F(LobServer, RefusedSaveKeepsTheNullKeyItWasFoundWith) {
    admin_.Exec("create table " + schema_ + ".nkdoc (code varchar(8), body oid, v int4 check (v < 100))");
    admin_.Exec("create unique index on " + schema_ + ".nkdoc (code)");
    admin_.Exec("insert into " + schema_ + ".nkdoc values (null, lo_from_bytea(0, 'null-row'), 1),"
                " ('', lo_from_bytea(0, 'empty-row'), 2)");
    CDriverFile* file = Open("//" + host_ + "/" + database_ + "*" + schema_ + "*nkdoc=2", &target_);
    ASSERT_NE(file, nullptr) << runtime_.LastErrorText();
    const auto rows = [&] {
        return admin_.Value("select string_agg(coalesce(code, '<null>') || ':' || v || ':' ||"
                            " encode(lo_get(body), 'escape'), ',' order by code nulls first) from " +
                            schema_ + ".nkdoc");
    };
    DBDK_FileClear(target_);
    runtime_.ClearError();
    DBDK_RecordFind(target_, file->primaryIndex, 8);  // first: the NULL key
    ASSERT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
    DBDK_FieldPutString(target_, 3, "500", 0, 3);  // refused by the CHECK
    ASSERT_EQ(Queue(104, "kept", 4), 0) << runtime_.LastErrorText();
    EXPECT_NE(Save(), 0);
    EXPECT_EQ(rows(), "<null>:1:null-row,:2:empty-row");
    DBDK_FieldPutString(target_, 3, "5", 0, 1);
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(rows(), "<null>:5:kept,:2:empty-row");
    admin_.Exec("select lo_unlink(body) from " + schema_ + ".nkdoc");
}

// Outside a program transaction the row and its staged objects commit
// together: an object change that fails takes the row's change back.
TEST_F(LobServer, FailedObjectChangeTakesTheRowBack) {
    ASSERT_EQ(Find(doc_, 1), 0);
    DBDK_FieldPutString(doc_, 1, "9", 0, 1);
    ASSERT_EQ(Queue(104, "kept", 4), 0);
    admin_.Exec("select lo_unlink(body) from " + schema_ + ".doc where id = 1");
    EXPECT_EQ(Save(), 25000);
    EXPECT_EQ(admin_.Value("select string_agg(id::text, ',' order by id) from " + schema_ + ".doc"), "1,2,3");
    ASSERT_NE(file_->fields[kBody].lobBuffer, nullptr);
    EXPECT_EQ(file_->fields[kBody].lobBuffer->mode, kLobWrite);
    EXPECT_EQ(file_->recordState, kRecordChanged);
    // The record still updates the row it was found as.
    admin_.Exec("update " + schema_ + ".doc set body = lo_from_bytea(0, 'again') where id = 1");
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select string_agg(id::text, ',' order by id) from " + schema_ + ".doc"), "2,3,9");
    EXPECT_EQ(Server(9), "kept");
}

// A program reads an object with id 65 ("0", then "1" until nothing comes)
// and takes each chunk from the field as the runtime does, at most the
// field's length: the chunks join to the object.
TEST_F(LobServer, ChunkedFieldReadsJoinToTheObject) {
    const int32_t length = file_->fields[kBody].fieldLength;
    ASSERT_EQ(length, 16384);
    for (const size_t size : {0u, 1u, 16383u, 16384u, 16385u, 50000u}) {
        SCOPED_TRACE(size);
        std::string bytes;
        for (size_t i = 0; i < size; ++i) bytes += static_cast<char>('a' + i * 7 % 26);
        admin_.Exec("update " + schema_ + ".doc set body = lo_from_bytea(0, '" + bytes + "') where id = 1");
        ASSERT_EQ(Find(doc_, 1), 0);
        std::string joined;
        std::vector<char> chunk(static_cast<size_t>(length) + 1);
        for (int calls = 0; calls < 10; ++calls) {
            const int32_t n = Call(65, calls == 0 ? "0" : "1");
            ASSERT_GE(n, 0) << runtime_.LastErrorText();
            if (n == 0) break;
            const int32_t got = DBDK_FieldGetString(doc_, kBody, chunk.data(), 0, length);
            EXPECT_EQ(got, n);
            joined.append(chunk.data(), static_cast<size_t>(std::max(got, 0)));
        }
        EXPECT_EQ(joined.size(), bytes.size());
        EXPECT_TRUE(joined == bytes) << "the chunks differ from the object";
    }
}

// The data a program put into the oid field goes into the object by 66;
// the save that follows leaves the column naming the same object.
TEST_F(LobServer, PutWrittenBy66IsNoColumnChange) {
    const std::string oid = admin_.Value("select body from " + schema_ + ".doc where id = 1");
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    DBDK_FieldPutString(doc_, kBody, "12345", 0, 5);
    EXPECT_EQ(Call(66), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    Commit();
    EXPECT_EQ(admin_.Value("select body from " + schema_ + ".doc where id = 1"), oid);
    EXPECT_EQ(Server(1), "12345");
    // Text put into the field and never written to an object cannot be
    // stored: the save fails and saves nothing of the record, on an update
    // and on an insert alike.
    ASSERT_EQ(Find(doc_, 3), 0);
    const std::string rows = AllObjects(admin_, schema_);
    DBDK_FieldPutString(doc_, 1, "4", 0, 1);
    DBDK_FieldPutString(doc_, kBody, "12345", 0, 5);
    EXPECT_EQ(Save(), 25000);
    EXPECT_NE(runtime_.LastErrorText().find("large object"), std::string::npos) << runtime_.LastErrorText();
    EXPECT_EQ(file_->recordState, kRecordChanged);
    DBDK_FileClear(doc_);
    DBDK_FieldPutString(doc_, 1, "8", 0, 1);
    DBDK_FieldPutString(doc_, kBody, "12345", 0, 5);
    EXPECT_EQ(Save(), 25000);
    EXPECT_EQ(AllObjects(admin_, schema_), rows);
    // Emptied again, the field has nothing to store: the row is saved.
    DBDK_FieldPutString(doc_, kBody, "", 0, 0);
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(Server(8), "<null>");
}

// A find reads a large-object field as its object's number. Put back into
// its own record it changes nothing; put into another record (a program
// copying records field by field) it is refused by name, never stored: two
// rows on one object would see each other's writes, and an import into one
// unlinks the object the other still names. A refusal inside the program's
// transaction leaves the record to go on with; the transaction has failed,
// as with a save the server refuses: its commit keeps nothing.
TEST_F(LobServer, AnObjectNumberSavesOnlyIntoItsOwnRecord) {
    const std::string oid = admin_.Value("select body from " + schema_ + ".doc where id = 1");
    ASSERT_EQ(Find(doc_, 1), 0);
    char read[32] = {};
    const int32_t length = DBDK_FieldGetString(doc_, kBody, read, 0, 31);
    ASSERT_EQ(std::string(read, static_cast<size_t>(std::max(length, 0))), oid);
    DBDK_FieldPutString(doc_, kBody, oid.c_str(), 0, static_cast<int32_t>(oid.size()));
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select body from " + schema_ + ".doc where id = 1"), oid);
    EXPECT_EQ(Server(1), "0123456789");

    const std::string other = "select coalesce(body::text, '<null>') from " + schema_ + ".other where id = ";
    target_ = other_;
    CDriverFile* otherFile = static_cast<CDriverFile*>(runtime_.FileData(other_));
    const std::string objects = AllObjects(admin_, schema_);
    const std::string none = admin_.Value("select max(oid)::int8 + 1000 from pg_largeobject_metadata");
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "in a transaction" : "outside a transaction");
        const std::string id = inTransaction ? "3" : "2";
        if (inTransaction) Begin();
        ASSERT_EQ(Find(other_, std::stoi(id)), 0);
        for (const std::string& put : {oid, none, std::string("some text")}) {
            DBDK_FieldPutString(other_, kBody, put.c_str(), 0, static_cast<int32_t>(put.size()));
            runtime_.ClearError();
            EXPECT_EQ(Save(), 25000) << put;
            EXPECT_NE(runtime_.LastErrorText().find("large-object field"), std::string::npos)
                << runtime_.LastErrorText();
            EXPECT_EQ(otherFile->recordState, kRecordChanged);
        }
        DBDK_FieldPutString(other_, kBody, "", 0, 0);
        runtime_.ClearError();
        EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
        if (inTransaction) {
            Commit();
            EXPECT_EQ(runtime_.LastError(), 25000) << "a transaction with a refused save committed";
            EXPECT_NE(runtime_.LastErrorText().find("was rolled back"), std::string::npos) << runtime_.LastErrorText();
        } else {
            EXPECT_EQ(runtime_.LastError(), 0) << runtime_.LastErrorText();
        }
        EXPECT_EQ(admin_.Value(other + id), "<null>");
    }
    // A new record (after a clear) owns no object yet.
    DBDK_FileClear(other_);
    DBDK_FieldPutString(other_, 1, "9", 0, 1);
    DBDK_FieldPutString(other_, kBody, oid.c_str(), 0, static_cast<int32_t>(oid.size()));
    EXPECT_EQ(Save(), 25000);
    EXPECT_EQ(admin_.Value(other + "9"), "");
    EXPECT_EQ(otherFile->recordState, kNoRecord);
    EXPECT_EQ(AllObjects(admin_, schema_), objects);
    EXPECT_EQ(Server(1), "0123456789");
}

// The login's backend ended before an object command: outside a
// transaction the command's own transaction makes the connection again and
// the row's result is gone with the old one; inside the program's
// transaction the object cannot be reached, which is told as the lost
// connection it is (4245, with the server's words). Nothing changes, and
// the next command works.
TEST_F(LobServer, AConnectionLostBeforeAnObjectCommandIsToldAndTheNextWorks) {
    auto terminate = [&] {
        const std::string pid = std::to_string(static_cast<CPgSqlApi*>(file_->dbms)->BackendPid());
        admin_.Value("select pg_terminate_backend(" + pid + ")");
        const std::string alive = "select count(*) from pg_stat_activity where pid = " + pid;
        for (int wait = 0; wait < 500 && admin_.Value(alive) != "0"; ++wait) admin_.Value("select pg_sleep(0.01)");
    };
    struct Case {
        int32_t function;
        const char* s1;
        const char* s2;
        bool inTransaction;
        int32_t answer;  // of the same command after the failure
    };
    const Case cases[] = {{65, "0", nullptr, false, 10}, {68, nullptr, nullptr, false, 10},
                          {66, nullptr, nullptr, true, 0}, {67, nullptr, nullptr, true, 0},
                          {70, "3", "1", true, 0},         {71, "10", nullptr, true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        if (c.inTransaction) Begin();
        ASSERT_EQ(Find(doc_, 1), 0);
        PutFieldValue(file_, kBody, "changed", 7);
        terminate();
        runtime_.ClearErrorLog();
        EXPECT_EQ(Call(c.function, c.s1, c.s2), -1);
        ASSERT_EQ(runtime_.Errors().size(), 1u);
        const int32_t number = runtime_.Errors()[0].number;
        EXPECT_TRUE(number == 4245 || number == 25000) << number;
        EXPECT_FALSE(runtime_.Errors()[0].text.empty());
        if (c.inTransaction) {
            EXPECT_EQ(number, 4245) << runtime_.Errors()[0].text;
            EXPECT_NE(runtime_.Errors()[0].text.find("terminating connection"), std::string::npos)
                << runtime_.Errors()[0].text;
            runtime_.ClearErrorLog();
            Commit();
            ASSERT_FALSE(runtime_.Errors().empty());
            EXPECT_EQ(runtime_.Errors()[0].number, 4245);
            Begin();
            ASSERT_EQ(Find(doc_, 1), 0);
            PutFieldValue(file_, kBody, "changed", 7);
        }
        EXPECT_EQ(Server(1), "0123456789");
        EXPECT_EQ(Call(c.function, c.s1, c.s2), c.answer) << runtime_.LastErrorText();
        if (c.inTransaction) DBDK_TransactionAbort();
        EXPECT_EQ(Server(1), "0123456789");
    }
}

// Every refusal names what was wrong: a missing or unusable argument
// (4099), a record whose field number is no field of the table (77), a
// file that cannot be imported (the system's reason). Nothing runs.
TEST_F(LobServer, RefusalsSayWhatWasWrong) {
    ASSERT_EQ(Find(doc_, 1), 0);
    auto record = [](int32_t field, const void* data, uint32_t length) {
        std::vector<uint8_t> bytes(22);
        const uint16_t size = 22;
        const uint64_t address = reinterpret_cast<uintptr_t>(data);
        std::memcpy(bytes.data(), &size, 2);
        std::memcpy(bytes.data() + 2, &field, 4);
        std::memcpy(bytes.data() + 6, &address, 8);
        std::memcpy(bytes.data() + 14, &length, 4);
        return bytes;
    };
    uint8_t chunk[8] = {};
    struct Case {
        std::string label;
        int32_t function;
        const char* s1;
        const char* s2;
        std::vector<uint8_t> lob;  // the record whose address goes in Long; none: the field number
        int32_t error;
    };
    const std::vector<Case> cases = {
        {"read without String1", 65, nullptr, nullptr, {}, 4099},
        {"import without a folder", 69, nullptr, "f", {}, 4099},
        {"import without a file", 69, "/tmp", nullptr, {}, 4099},
        {"erase without a count", 70, nullptr, "1", {}, 4099},
        {"erase at offset 0", 70, "2", "0", {}, 4099},
        {"truncate to a word", 71, "ten", nullptr, {}, 4099},
        {"length into no record", 107, nullptr, nullptr, {}, 4099},
        {"append without data", 105, nullptr, nullptr, record(kBody, nullptr, 3), 4099},
        {"write without data", 104, nullptr, nullptr, record(kBody, nullptr, 3), 4099},
    };
    std::vector<Case> all = cases;
    for (int32_t function : {104, 105, 106, 107, 108, 110})
        for (int32_t field : {-7, 0, 3, 2147483647})
            all.push_back({"field " + std::to_string(field), function, nullptr, nullptr, record(field, chunk, 1), 77});
    for (Case& c : all) {
        SCOPED_TRACE(c.label + ", id " + std::to_string(c.function));
        runtime_.ClearErrorLog();
        const int64_t number = c.lob.empty() ? (c.function == 107 ? 0 : kBody)
                                             : static_cast<int64_t>(reinterpret_cast<uintptr_t>(c.lob.data()));
        EXPECT_EQ(Call(c.function, c.s1, c.s2, number), -1);
        ASSERT_EQ(runtime_.Errors().size(), 1u);
        EXPECT_EQ(runtime_.Errors()[0].number, c.error);
        EXPECT_FALSE(runtime_.Errors()[0].text.empty());
    }
    EXPECT_EQ(file_->fields[kBody].lobBuffer, nullptr);

    // The import of a file that is not there says so, and why.
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    runtime_.ClearErrorLog();
    EXPECT_EQ(Call(69, root_.c_str(), "missing.bin"), -1);
    ASSERT_EQ(runtime_.Errors().size(), 1u);
    const std::string told = runtime_.Errors()[0].text;
    EXPECT_NE(told.find("missing.bin"), std::string::npos) << told;
    EXPECT_NE(told.find("No such file"), std::string::npos) << told;
    DBDK_TransactionAbort();
    EXPECT_EQ(Server(1), "0123456789");
}

// A staged null makes the column NULL; the object it named is emptied.
TEST_F(LobServer, StagedNullSetsTheColumnNull) {
    const std::string oid = admin_.Value("select body from " + schema_ + ".doc where id = 1");
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Queue(110, nullptr, 0), 0);
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select body is null from " + schema_ + ".doc where id = 1"), "t");
    EXPECT_EQ(admin_.Value("select length(lo_get(" + oid + "))"), "0");
    EXPECT_EQ(Value(), "");
    ASSERT_EQ(Find(doc_, 1), 0);
    EXPECT_EQ(Value(), "");
    // On a new record the column is NULL too.
    DBDK_FileClear(doc_);
    DBDK_FieldPutString(doc_, 1, "8", 0, 1);
    ASSERT_EQ(Queue(110, nullptr, 0), 0);
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    EXPECT_EQ(admin_.Value("select body is null from " + schema_ + ".doc where id = 8"), "t");
    admin_.Exec("select lo_unlink(" + oid + ")");
}

TEST_F(LobServer, QueueRefusalsAndFindDropsTheChange) {
    ASSERT_EQ(Find(doc_, 1), 0);
    EXPECT_EQ(Queue(104, "x", 1, kLobContinue, nullptr, 24), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    EXPECT_EQ(runtime_.LastErrorText(), "Incorrect size of LOB_CMD_ARG Parameter");
    EXPECT_EQ(Queue(104, nullptr, 0), 0);  // an empty value
    EXPECT_EQ(Queue(104, nullptr, 10), -1);
    EXPECT_EQ(runtime_.LastError(), 4099);
    EXPECT_EQ(Queue(104, "abc", 3), 0);
    uint8_t out[8];
    EXPECT_EQ(Queue(106, out, 4), -1);
    EXPECT_EQ(runtime_.LastError(), 25000);
    EXPECT_EQ(runtime_.LastErrorText(), "LOB Read: Incompatible modes.  LOB is in Write mode");
    // A find drops the staged change: the save has nothing to do.
    ASSERT_EQ(Find(doc_, 1), 0);
    EXPECT_EQ(file_->fields[kBody].lobBuffer, nullptr);
    EXPECT_EQ(Save(), 0);
    EXPECT_EQ(Server(1), "0123456789");
}

TEST_F(LobServer, ChunkedReadsConcatenateToTheServerBytes) {
    std::string big;
    for (int i = 0; i < 5000; ++i) big += static_cast<char>('a' + i % 26);
    admin_.Exec("update " + schema_ + ".doc set body = lo_from_bytea(0, '" + big + "') where id = 1");
    ASSERT_EQ(Find(doc_, 1), 0);
    std::string joined;
    std::vector<uint8_t> chunk(700);
    for (;;) {
        uint32_t got = 0;
        ASSERT_EQ(Queue(106, chunk.data(), 700, kLobContinue, &got), 0) << runtime_.LastErrorText();
        if (got == 0) break;
        joined.append(reinterpret_cast<const char*>(chunk.data()), got);
        ASSERT_LE(file_->fields[kBody].lobBuffer->held, 700u);
    }
    EXPECT_EQ(joined, big);
}

// Reads skip the seek when the descriptor already stands at their offset:
// a write elsewhere or a rollback must not leave a stale offset behind.
TEST_F(LobServer, ReadsAfterAWriteElsewhereOrARollbackStartAtTheirOffset) {
    std::vector<uint8_t> chunk(16);
    uint32_t got = 0;
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Queue(106, chunk.data(), 4, 0, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), got), "0123");
    EXPECT_EQ(Call(70, "2", "5"), 0);  // blanks bytes 5 and 6 (1-based)
    ASSERT_EQ(Queue(106, chunk.data(), 6, 4, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), got), "  6789");
    DBDK_TransactionAbort();

    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Queue(106, chunk.data(), 3, 2, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), got), "234");
    DBDK_TransactionAbort();
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Queue(106, chunk.data(), 3, 5, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), got), "567");
    ASSERT_EQ(Queue(106, chunk.data(), 2, 0, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chunk.data()), got), "01");
    DBDK_TransactionAbort();
    EXPECT_EQ(Server(1), "0123456789");
}

TEST_F(LobServer, FailedStagedWriteFailsTheSaveAndSurvives) {
    ASSERT_EQ(Find(doc_, 1), 0);
    ASSERT_EQ(Queue(104, "kept", 4), 0);
    // The object goes away behind the driver's back: the write cannot open it.
    admin_.Exec("select lo_unlink(body) from " + schema_ + ".doc where id = 1");
    EXPECT_EQ(Save(), 25000);
    ASSERT_NE(file_->fields[kBody].lobBuffer, nullptr);
    EXPECT_EQ(file_->fields[kBody].lobBuffer->mode, kLobWrite);
}

TEST_F(LobServer, EvictedCursorNeverReachesAnotherRow) {
    file_->dbms->SetMaxCursors(1);
    Begin();
    ASSERT_EQ(Find(doc_, 1), 0);
    // Finds on another table take the only cursor.
    ASSERT_EQ(Find(other_, 3), 0);
    ASSERT_EQ(Find(other_, 2), 0);
    PutFieldValue(file_, kBody, "safe", 4);
    const int32_t written = Call(66);
    Commit();
    EXPECT_EQ(Server(3), "third-row");
    EXPECT_EQ(admin_.Value("select count(body) from " + schema_ + ".other"), "0");
    if (written == 0) EXPECT_EQ(Server(1), "safe");
    else EXPECT_EQ(Server(1), "0123456789");
}

// The cache's find left the oid column out of the row: each command re-reads
// the row by its key and goes on, on that row alone.
TEST_F(LobServer, ColumnLeftOutByTheFetchCacheIsReread) {
    target_ = keyed_;
    auto* keyed = static_cast<CDriverFile*>(runtime_.FileData(keyed_));
    Begin();
    ASSERT_EQ(Find(keyed_, 1), 0);
    ASSERT_TRUE(IcfInForce(keyed));
    ASSERT_FALSE(ColumnWasFetched(keyed, keyed->fields[kBody].nativeField));
    EXPECT_EQ(Call(68), 10) << runtime_.LastErrorText();
    ASSERT_EQ(Find(keyed_, 3), 0);
    PutFieldValue(keyed, kBody, "new", 3);
    EXPECT_EQ(Call(67), 0) << runtime_.LastErrorText();
    ASSERT_EQ(Find(keyed_, 1), 0);
    uint8_t chunk[4] = {};
    uint32_t got = 0;
    EXPECT_EQ(Queue(106, chunk, 4, kLobContinue, &got), 0) << runtime_.LastErrorText();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(chunk), got), "0123");
    ASSERT_EQ(Find(keyed_, 1), 0);
    EXPECT_EQ(Queue(104, "saved", 5), 0);
    EXPECT_EQ(Save(), 0) << runtime_.LastErrorText();
    Commit();
    EXPECT_EQ(Server(1, "keyed"), "saved");
    EXPECT_EQ(Server(2, "keyed"), "<null>");
    EXPECT_EQ(Server(3, "keyed"), "third-rownew");
}

}  // namespace
