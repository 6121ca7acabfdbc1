// The options block of an open file: stored whole in ".td" files and copied
// whole by the database interface, so its layout is fixed byte for byte.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

struct CTableOptions {
    char serverName[512] = {};
    char databaseName[512] = {};
    char ownerName[512] = {};      // schema name (SCHEMA_NAME)
    char namespaceName[512] = {};  // PG_NAMESPACE name
    char spareName[512] = {};      // what a stored definition was made from (DefinitionOrigin)
    uint8_t serverNameDefaulted = 0;    // the ".int" gave no server name
    uint8_t databaseNameDefaulted = 0;
    uint8_t namespaceNameDefaulted = 0;
    uint8_t ownerNameDefaulted = 0;
    uint8_t systemFile = 0;
    uint8_t reserved1[3] = {};
    int32_t encodingId = 0;        // database encoding number (ENCODING_ID)
    uint32_t numFieldsActual = 0;  // stored fields
    uint32_t numInvKFields = 0;    // inverse-key columns
    uint32_t maxRows = 0;          // rows per block fetch and of the row buffer
    uint8_t rowCaching = 0;
    uint8_t hasRecnum = 0;         // field 0 is the RECNUM column
    uint8_t reserved2[2] = {};
    int32_t indexHints = 1;        // 1 on, -1 off
    int32_t retrieveRecByIndex = -1;  // index of the single-record read-back
    int32_t primaryIndex = -1;     // DataFlex primary index (forms the RowID)
    int32_t primaryKey = -1;       // DataFlex index that is the server's primary key
    uint8_t oemToAnsi = 0;
    uint8_t reserved3[3] = {};
    int32_t epoch = 0;             // two-digit-year epoch
    int32_t fileHandle = 0;        // DataFlex file handle
};

static_assert(std::endian::native == std::endian::little, "the options block is stored little-endian");
static_assert(std::is_standard_layout_v<CTableOptions> && std::is_trivially_copyable_v<CTableOptions>);
static_assert(sizeof(CTableOptions) == 2616);
static_assert(offsetof(CTableOptions, databaseName) == 512);
static_assert(offsetof(CTableOptions, ownerName) == 1024);
static_assert(offsetof(CTableOptions, namespaceName) == 1536);
static_assert(offsetof(CTableOptions, spareName) == 2048);
static_assert(offsetof(CTableOptions, serverNameDefaulted) == 2560);
static_assert(offsetof(CTableOptions, databaseNameDefaulted) == 2561);
static_assert(offsetof(CTableOptions, namespaceNameDefaulted) == 2562);
static_assert(offsetof(CTableOptions, ownerNameDefaulted) == 2563);
static_assert(offsetof(CTableOptions, systemFile) == 2564);
static_assert(offsetof(CTableOptions, encodingId) == 2568);
static_assert(offsetof(CTableOptions, numFieldsActual) == 2572);
static_assert(offsetof(CTableOptions, numInvKFields) == 2576);
static_assert(offsetof(CTableOptions, maxRows) == 2580);
static_assert(offsetof(CTableOptions, rowCaching) == 2584);
static_assert(offsetof(CTableOptions, hasRecnum) == 2585);
static_assert(offsetof(CTableOptions, indexHints) == 2588);
static_assert(offsetof(CTableOptions, retrieveRecByIndex) == 2592);
static_assert(offsetof(CTableOptions, primaryIndex) == 2596);
static_assert(offsetof(CTableOptions, primaryKey) == 2600);
static_assert(offsetof(CTableOptions, oemToAnsi) == 2604);
static_assert(offsetof(CTableOptions, epoch) == 2608);
static_assert(offsetof(CTableOptions, fileHandle) == 2612);
