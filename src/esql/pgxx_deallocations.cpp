#include "esql/pgxx_deallocations.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "esql/pgxx.h"
#include "pg/session_settings_kept.h"
#include "runtime/sql_text.h"

namespace pgxx {
namespace {

struct Deferred {
    PGconn* connection;  // compared only, never used unless it is the caller's
    int backendPid;
    std::string name;
};

std::mutex g_Lock;
std::vector<Deferred> g_Deferred;
std::atomic<bool> g_Any{false};

void Deallocate(PGconn* connection, const std::vector<std::string>& names) {
    std::string all;
    for (const std::string& name : names) all += "deallocate " + QuoteSqlIdentifier(name) + ";";
    const COwnDeallocations own(connection);
    PGresult* result = PQexec(connection, all.c_str());
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (done || names.size() == 1) return;
    // One refused name stops the ones after it: each on its own then.
    for (const std::string& name : names)
        PQclear(PQexec(connection, ("deallocate " + QuoteSqlIdentifier(name)).c_str()));
}

// Of the names, those the connection's session holds, as the server says:
// inside a transaction a DEALLOCATE of a name it no longer holds would fail
// the transaction. False when it could not be asked.
bool HeldByServer(PGconn* connection, const std::vector<std::string>& names, std::vector<std::string>* held) {
    std::string text = "select name from pg_prepared_statements where name in (";
    std::vector<const char*> values;
    for (const std::string& name : names) {
        values.push_back(name.c_str());
        text += (values.size() > 1 ? ", $" : "$") + std::to_string(values.size());
    }
    text += ")";
    PGresult* result = PQexecParams(connection, text.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    const bool asked = PQresultStatus(result) == PGRES_TUPLES_OK;
    if (asked)
        for (int row = 0; row < PQntuples(result); ++row) held->emplace_back(PQgetvalue(result, row, 0));
    PQclear(result);
    return asked;
}

}  // namespace

void DeferDeallocation(PGconn* connection, int backendPid, std::string name) {
    if (!connection) return;
    std::lock_guard<std::mutex> guard(g_Lock);
    g_Deferred.push_back({connection, backendPid, std::move(name)});
    g_Any.store(true);
}

void DeallocateDeferred(PGconn* connection) {
    if (!g_Any.load(std::memory_order_relaxed) || !connection) return;
    // A failed transaction refuses every statement until it ends: they wait
    // for its end. Inside a transaction the server goes on with, they go
    // now (a statement prepared anew under one of their names would
    // otherwise fail the transaction).
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    if (status != PQTRANS_IDLE && status != PQTRANS_INTRANS) return;
    const int pid = PQbackendPID(connection);
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> guard(g_Lock);
        auto mine = std::stable_partition(g_Deferred.begin(), g_Deferred.end(),
                                          [&](const Deferred& d) { return d.connection != connection; });
        for (auto it = mine; it != g_Deferred.end(); ++it)
            if (it->backendPid == pid) names.push_back(std::move(it->name));
        g_Deferred.erase(mine, g_Deferred.end());
        g_Any.store(!g_Deferred.empty());
    }
    if (names.empty()) return;
    // A refused DEALLOCATE would end the program's transaction with it:
    // inside one, only the names the server still holds.
    if (status == PQTRANS_INTRANS) {
        std::vector<std::string> held;
        if (!HeldByServer(connection, names, &held)) {
            // Kept for a later use of the session.
            for (std::string& name : names) DeferDeallocation(connection, pid, std::move(name));
            return;
        }
        names = std::move(held);
    }
    if (names.empty()) return;
    try {
        Deallocate(connection, names);
    } catch (const Exception&) {
        // libpq could not quote a name (out of memory): the statements stay
        // until the session ends, which frees them.
    }
}

bool HeldAfterDeallocations(PGconn* connection, const std::string& name, uint64_t* seen) {
    const uint64_t drops = SingleDropsOf(connection);
    if (*seen == drops) return true;
    const PGTransactionStatusType status = PQtransactionStatus(connection);
    if (status != PQTRANS_IDLE && status != PQTRANS_INTRANS) return true;
    std::vector<std::string> held;
    if (!HeldByServer(connection, {name}, &held)) return true;
    if (held.empty()) return false;
    *seen = drops;
    return true;
}

void ForgetDeferred(PGconn* connection, const std::string& name) {
    if (!g_Any.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> guard(g_Lock);
    g_Deferred.erase(std::remove_if(g_Deferred.begin(), g_Deferred.end(),
                                    [&](const Deferred& d) { return d.connection == connection && d.name == name; }),
                     g_Deferred.end());
    g_Any.store(!g_Deferred.empty());
}

}  // namespace pgxx
