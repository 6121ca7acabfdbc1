// Fixture of the integration tests that drive the built module through the
// test host's Session, logged out at the end, beside a private registry and
// schema.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/session.h"
#include "support/private_schema_fixture.h"

namespace kvx_test {

// The numbers of the errors the runtime was handed, in order.
inline std::vector<int32_t> Numbers(const std::vector<kvxhost::RaisedError>& errors) {
    std::vector<int32_t> numbers;
    for (const kvxhost::RaisedError& e : errors) numbers.push_back(e.number);
    return numbers;
}

// Whether a line of a trace holds part.
inline bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& line : lines)
        if (line.find(part) != std::string::npos) return true;
    return false;
}

class SessionSchemaTest : public PrivateSchemaTest {
protected:
    using PrivateSchemaTest::PrivateSchemaTest;

    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        PrivateSchemaTest::TearDown();
    }

    // A table of the schema whose RECNUM comes from its own sequence
    // (<table>_dfseq), with a unique index on it; columns follow RECNUM
    // (", name varchar(20), ...").
    void CreateRecnumTable(const std::string& table, const std::string& columns) {
        const std::string name = schema_ + "." + table;
        admin_.Exec("create sequence " + name + "_dfseq");
        admin_.Exec("create table " + name + " (\"RECNUM\" int8 not null default nextval('" + name + "_dfseq')" +
                    columns + ")");
        admin_.Exec("create unique index on " + name + " (\"RECNUM\")");
    }
    // A fingerprint of the table's catalogue rows (columns, indexes,
    // constraints); "none" without the table.
    std::string Catalogue(const std::string& table) {
        if (admin_.Value("select to_regclass('" + schema_ + "." + table + "') is null") == "t") return "none";
        const std::string oid = "'" + schema_ + "." + table + "'::regclass";
        return admin_.Value("select (select string_agg(attname || ':' || atttypid || ':' || attnotnull, ',' order by attnum)"
                            " from pg_attribute where attrelid = " + oid + " and attnum > 0 and not attisdropped) || '|' ||"
                            " coalesce((select string_agg(indexrelid::regclass::text, ',' order by indexrelid) from pg_index"
                            " where indrelid = " + oid + "), '') || '|' || coalesce((select string_agg(conname, ',' order by"
                            " conname) from pg_constraint where conrelid = " + oid + "), '')");
    }
    // The session on the built module (or the one $KVX_TEST_MODULE names,
    // to run the tests against another build), not logged in; its trace on
    // at traceLevel when one is given.
    void StartSession(std::optional<int32_t> traceLevel = std::nullopt) {
        s_ = std::make_unique<kvxhost::Session>(ModulePath());
        if (traceLevel) s_->EnableTrace(*traceLevel);
    }
    // The module the test's programs load, its own session's and those of
    // the programs it starts beside it alike.
    static const char* ModulePath() {
        const char* other = std::getenv("KVX_TEST_MODULE");
        return other && *other ? other : KVX_PG_MODULE_PATH;
    }
    // The session logged in to server, on database (none: the test's
    // database) as the test's user.
    void LoginSession(const std::string& server, const std::string& database = "") {
        s().Login(server + "//" + (database.empty() ? database_ : database), user_, password_);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
    }
    // The session logged in on the test's server, tables made and found in
    // the test's schema, names taken as given.
    void LoginInSchema() {
        LoginSession(host_);
        if (HasFatalFailure()) return;
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
    }
    // The fixture's set-up with the session started (its trace on at
    // traceLevel when one is given) and logged in as LoginInSchema does;
    // tables are opened, and new ones get their ".int", on openPath.
    void SetUpInSchema(const std::string& openPath, std::optional<int32_t> traceLevel = std::nullopt) {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        StartSession(traceLevel);
        LoginInSchema();
        if (HasFatalFailure()) return;
        s().runtime().SetOpenPath(openPath);
    }
    // Stops the test when the session's last call failed.
    void Ok(const std::string& step) { ASSERT_EQ(s().LastError(), 0) << step << ": " << s().LastErrorText(); }
    // The direct name of a table of the test's schema with fields fields.
    std::string Direct(const std::string& table, int32_t fields) const {
        return "//" + host_ + "/" + database_ + "*" + schema_ + "*" + table + "=" + std::to_string(fields);
    }
    kvxhost::Session& s() { return *s_; }

    std::unique_ptr<kvxhost::Session> s_;
};

}  // namespace kvx_test
