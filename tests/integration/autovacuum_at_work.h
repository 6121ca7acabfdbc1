// The server's own autovacuum at work on a table while a test runs: the
// table's dead rows are vacuumed slowly (its storage parameters make each
// page cost the worker a pause), and the launcher looks every second rather
// than every minute (autovacuum_naptime, set with ALTER SYSTEM and given
// back when the last of these running at once, in any test process, ends:
// each holds a shared advisory lock meanwhile). Needs a superuser:
// MaySetServer says whether the test's login is one.
#pragma once
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/admin_connection.h"

namespace kvx_test {

class AutovacuumAtWork {
public:
    static bool MaySetServer(Admin& admin) {
        return admin.Value("select rolsuper from pg_catalog.pg_roles where rolname = current_user") == "t";
    }

    // Autovacuum set to work on q (schema.table, whose rows are rewritten
    // here to give it work) of database; Working says whether a worker was
    // seen at it.
    AutovacuumAtWork(const std::string& database, const std::string& q) : admin_(database), q_(q) {
        admin_.Value("select pg_catalog.pg_advisory_lock_shared(" + std::string(kInUse) + ")");
        // The value set by ALTER SYSTEM before, if any, to give back (not
        // the one another of these set).
        const std::string source = admin_.Value(
            "select coalesce(sourcefile, '') like '%postgresql.auto.conf' from pg_catalog.pg_settings"
            " where name = 'autovacuum_naptime'");
        before_ = source == "t" ? admin_.Value("select setting from pg_catalog.pg_settings where name = "
                                               "'autovacuum_naptime'")
                                : "";
        if (before_ == "1") before_.clear();
        admin_.Exec("alter system set autovacuum_naptime = 1");
        admin_.Value("select pg_catalog.pg_reload_conf()");
        admin_.Exec("alter table " + q + " set (autovacuum_enabled = on, autovacuum_vacuum_threshold = 0,"
                    " autovacuum_vacuum_scale_factor = 0, autovacuum_vacuum_cost_delay = 100,"
                    " autovacuum_vacuum_cost_limit = 1, autovacuum_analyze_threshold = 2000000000)");
        {
            // Its own session, whose statistics the server takes in when it
            // ends, so that the launcher sees the dead rows at once.
            Admin writer(database);
            writer.Exec("update " + q + " set name = name");
        }
        for (int i = 0; i < 600 && !Working(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~AutovacuumAtWork() {
        admin_.Value("select pg_catalog.pg_advisory_unlock_shared(" + std::string(kInUse) + ")");
        if (admin_.Value("select pg_catalog.pg_try_advisory_lock(" + std::string(kInUse) + ")") != "t") return;
        admin_.Exec(before_.empty() ? "alter system reset autovacuum_naptime"
                                    : "alter system set autovacuum_naptime = " + before_);
        admin_.Value("select pg_catalog.pg_reload_conf()");
        admin_.Value("select pg_catalog.pg_advisory_unlock(" + std::string(kInUse) + ")");
    }
    AutovacuumAtWork(const AutovacuumAtWork&) = delete;
    AutovacuumAtWork& operator=(const AutovacuumAtWork&) = delete;

    // Whether an autovacuum worker holds the table now.
    bool Working() {
        return admin_.Value("select count(*) from pg_catalog.pg_locks l join pg_catalog.pg_stat_activity a"
                            " on a.pid = l.pid where a.backend_type = 'autovacuum worker' and l.granted"
                            " and l.locktype = 'relation' and l.relation = '" +
                            q_ + "'::regclass") != "0";
    }

private:
    static constexpr const char* kInUse = "715110901";
    Admin admin_;
    std::string q_;
    std::string before_;
};

}  // namespace kvx_test
