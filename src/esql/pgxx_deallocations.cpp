#include "esql/pgxx_deallocations.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "esql/pgxx.h"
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
    PGresult* result = PQexec(connection, all.c_str());
    const bool done = PQresultStatus(result) == PGRES_COMMAND_OK;
    PQclear(result);
    if (done || names.size() == 1) return;
    // One refused name stops the ones after it: each on its own then.
    for (const std::string& name : names)
        PQclear(PQexec(connection, ("deallocate " + QuoteSqlIdentifier(name)).c_str()));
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
    // Inside a transaction a refused DEALLOCATE would end the program's work
    // with it: only outside one.
    if (PQtransactionStatus(connection) != PQTRANS_IDLE) return;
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
    try {
        Deallocate(connection, names);
    } catch (const Exception&) {
        // libpq could not quote a name (out of memory): the statements stay
        // until the session ends, which frees them.
    }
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
