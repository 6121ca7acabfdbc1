// A plain libpq session for setting up and watching the server outside the
// driver, shared by every test that talks to PostgreSQL: the connection
// from the PG* variables (or the database named), with the server's notices
// silenced.
#pragma once
#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kvx_test {

class Admin {
public:
    // One row of a result: its columns as text, none for NULL.
    using Row = std::vector<std::optional<std::string>>;

    explicit Admin(const std::string& database = "") {
        std::string text = database.empty() ? "" : "dbname='" + database + "'";
        conn_ = PQconnectdb(text.c_str());
        PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
    }
    ~Admin() { PQfinish(conn_); }
    Admin(const Admin&) = delete;
    Admin& operator=(const Admin&) = delete;
    bool Ok() const { return PQstatus(conn_) == CONNECTION_OK; }
    PGconn* Raw() const { return conn_; }
    const char* Error() const { return PQerrorMessage(conn_); }

    // Runs a statement that must succeed.
    void Exec(const std::string& sql) {
        EXPECT_TRUE(TryExec(sql)) << sql << "\n" << Error();
    }
    // Runs a statement that may fail: whether the server took it.
    bool TryExec(const std::string& sql) {
        PGresult* result = PQexec(conn_, sql.c_str());
        const bool ok = Succeeded(result);
        PQclear(result);
        return ok;
    }
    // The backend process ids of a role's sessions.
    std::set<uint32_t> Backends(const std::string& role) {
        std::set<uint32_t> pids;
        auto rows = Rows("select pid from pg_stat_activity where usename = $1", {role});
        if (rows)
            for (const Row& row : *rows)
                if (row[0]) pids.insert(static_cast<uint32_t>(std::stoul(*row[0])));
        return pids;
    }
    // The role's backends once the ones that are leaving (or still coming)
    // have settled at the number expected, or after three seconds.
    std::set<uint32_t> SettledBackends(const std::string& role, size_t expected) {
        std::set<uint32_t> pids;
        for (int i = 0; i < 100; ++i) {
            pids = Backends(role);
            if (pids.size() == expected) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        return pids;
    }
    // Runs a statement that must succeed: the first column of its first row
    // (null for NULL), or empty without a row.
    std::string Value(const std::string& sql, const char* null = "") {
        PGresult* result = PQexec(conn_, sql.c_str());
        EXPECT_TRUE(Succeeded(result)) << sql << "\n" << Error();
        std::string value;
        if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0)
            value = PQgetisnull(result, 0, 0) ? null : PQgetvalue(result, 0, 0);
        PQclear(result);
        return value;
    }
    // The rows of a statement, with text parameters when given; none when the
    // server refuses it. Without parameters the statement goes as it stands
    // (several statements may follow each other).
    std::optional<std::vector<Row>> Rows(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        PGresult* result;
        if (parameters.empty()) {
            result = PQexec(conn_, sql.c_str());
        } else {
            std::vector<const char*> values;
            for (const std::string& p : parameters) values.push_back(p.c_str());
            result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                  nullptr, 0);
        }
        std::optional<std::vector<Row>> rows;
        if (Succeeded(result)) {
            rows.emplace();
            for (int r = 0; r < PQntuples(result); ++r) {
                Row& row = rows->emplace_back();
                for (int c = 0; c < PQnfields(result); ++c) {
                    if (PQgetisnull(result, r, c))
                        row.emplace_back();
                    else
                        row.emplace_back(PQgetvalue(result, r, c));
                }
            }
        }
        PQclear(result);
        return rows;
    }
    // The row of a statement that gives exactly one; none otherwise or when
    // the server refuses it.
    std::optional<Row> OneRow(const std::string& sql, const std::vector<std::string>& parameters = {}) {
        auto rows = Rows(sql, parameters);
        if (!rows || rows->size() != 1) return std::nullopt;
        return std::move((*rows)[0]);
    }

private:
    static bool Succeeded(const PGresult* result) {
        const ExecStatusType status = PQresultStatus(result);
        return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    }

    PGconn* conn_;
};

}  // namespace kvx_test
