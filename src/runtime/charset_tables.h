// The byte tables of the system conversion between the OEM and the ANSI
// code page (what the code pages themselves make of each byte).
#pragma once
#include <cstdint>

struct CodePageTables {
    uint8_t oemToAnsi[256];
    uint8_t ansiToOem[256];
};

// Tables for two code pages: a character the other page lacks becomes its
// unaccented base letter when the page has that, else "?".
void BuildCodePageTables(uint32_t oemPage, uint32_t ansiPage, CodePageTables* tables);
// The tables of the configured pages, built once per process.
const CodePageTables& SystemCodePageTables();
