// Process-wide values that driver commands and driver attributes share and
// that logins, opens, structure edits and text export read. Plain variables
// without locks, as the other driver settings.
#pragma once
#include <cstdint>
#include <string>

// Server whose login the statement commands use without a table (attribute
// kvx_esql_server); empty: the newest login.
extern std::string EsqlServerName;
// The program asked for no restructure warning box (kvx_restructure_warning_state).
extern int32_t RestructureWarningShown;
// Record count the program set for the next table creation (kvx_record_count_state), -1 none.
extern int32_t RecordCountState;
// First and last record number of a text export, 0 for no bound.
extern int32_t TextExportFirstRecnum;
extern int32_t TextExportLastRecnum;

// Back to the values of a fresh start (de-initialisation).
void ResetCommandValues();
