// Integration tests need a PostgreSQL server named by the PG* variables.
// Without them a test fails and says how to run it; it never skips.
#pragma once
#include <cstdlib>
#include <string>
#include <gtest/gtest.h>

inline bool HavePgServer() { return std::getenv("PGHOST") && std::getenv("PGPORT"); }

#define REQUIRE_PG_SERVER()                                                              \
    do {                                                                                 \
        if (!HavePgServer())                                                             \
            FAIL() << "No PostgreSQL server: PGHOST/PGPORT are not set. Run the tests "   \
                      "with scripts/test.sh, which starts a throwaway PostgreSQL 15, "   \
                      "or export PGHOST, PGPORT, PGUSER and PGPASSWORD yourself.";       \
    } while (0)
