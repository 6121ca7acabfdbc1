// Every DBDK_ entry point is exported a second time, at the same address,
// under the prefix PGSQL. The alias must sit in the file that defines it.
#pragma once
#include "kvx/driver_entries.h"

#define KVX_PGSQL_ALIAS(name)                                                    \
    extern "C" KVX_EXPORT __typeof__(DBDK_##name) PGSQL##name                   \
        __attribute__((alias("DBDK_" #name)))
