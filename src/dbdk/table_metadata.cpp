// GetTableMetadata: the field array of an open table from the server
// catalogue, merged with the ".int" file's lines or, for a direct name, with
// the field array the lazy open made; then the rest of its metadata.
#include "dbdk/table_metadata.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "dbdk/definition_logins.h"
#include "dbdk/file_open.h"
#include "dbdk/int_reader.h"
#include "dbdk/structure_dump.h"
#include "dbdk/transactions.h"
#include "model/driver_file.h"
#include "model/icf.h"
#include "model/table_definition.h"
#include "model/td_retrieval.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/driver_state.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/trace.h"

namespace {

template <size_t N>
std::string Text(const char (&name)[N]) {
    return std::string(name, strnlen(name, N));
}

// The error a failed table-model operation left in DriverState, raised.
void RaiseDriverStateError() {
    DriverState* state = GetDriverState();
    uint16_t code = state && state->lastErrorCode ? state->lastErrorCode : kHostErrorOutOfMemory;
    const char* text = state && state->lastErrorText[0] ? state->lastErrorText : nullptr;
    if (HostGetLastError() == 0) HostReportError(code, text);
}

// Releases a field array that is no longer the file's.
void FreeKeptFields(CDriverField* fields, int32_t last) {
    if (!fields) return;
    for (int32_t k = 0; k <= last; ++k) ReleaseFieldBlocks(fields[k]);
    std::free(fields);
}

// Everything a failed attempt built, so that a lazy file can try again.
void ReleaseBuiltMetadata(CDriverFile* file) {
    if (file->tableDefinition && file->dbms) file->dbms->CloseTable(file->tableDefinition);
    file->tableDefinition = nullptr;
    file->tableNumber = 0;
    file->icf = nullptr;
    FreeStructureArrays(file);
    file->hasRecnum = 0;
    file->primaryIndex = 0;
    file->primaryKey = -1;
}

// The table on the server: its definition listed on the login.
bool OpenServerTable(CDriverFile* file) {
    CDBMS* dbms = file->dbms;
    if (!dbms) {
        HostReportError(kHostErrorNoConnection, nullptr);
        return false;
    }
    // A lazily opened file's database need not be the current one any more.
    int32_t remembered = -1;
    if (file->lazyOpen) {
        remembered = dbms->GetCurrentDatabaseIndex();
        dbms->ClearError();
        if (!dbms->SelectDatabaseByIndex(file->databaseEntry)) {
            ReportDriverError(kHostErrorServer, dbms->m_ErrorText);
            return false;
        }
    }
    // What the definition read now is made from, taken before the read. A
    // definition nothing stores keeps it too: a find, save or delete of the
    // table kept open holds the definition to it (an index made plain or
    // dropped shows in no result). Its opens share the question a moment
    // old, as they read the catalogue anyway; a change in that moment before
    // the open refuses a later call until the table is opened again.
    if (file->openedFromIntFile) {
        const bool stored = CurrentTableDefinitionMode() != kTableDefinitionIntFile;
        const char* intPath = file->intFilePath ? file->intFilePath : file->physicalName;
        NotePendingOrigin(file, DefinitionOrigin(file, dbms, file->namespaceName, file->tableName,
                                                 IntFileFingerprint(intPath), stored));
    } else {
        // A table opened by its server name: no ".int", and its definition
        // is stored nowhere, but held to the stamp all the same.
        NotePendingOrigin(file, DefinitionOrigin(file, dbms, file->namespaceName, file->tableName,
                                                 kNoIntFileText, false));
    }
    int32_t number = dbms->OpenTable(file->namespaceName, file->tableName);
    std::string error = dbms->m_ErrorText;
    if (file->lazyOpen && remembered >= 0) dbms->SelectDatabaseByIndex(remembered);
    if (number < 0) {
        ReportDriverError(kHostErrorServer, error.c_str());
        return false;
    }
    file->tableDefinition = dbms->FindOpenTable(number);
    file->tableNumber = number;
    if (!file->tableDefinition) {
        HostReportError(kHostErrorServer, "Table definition not found");
        return false;
    }
    return true;
}

// Opens the ".int" again for a lazily opened file and reads up to the line
// that ended its header.
bool ReopenIntFile(CDriverFile* file, IntFileScope& scope) {
    if (!OpenIntFile(scope, file->intFilePath ? file->intFilePath : file->physicalName)) {
        HostReportError(kHostErrorBadDefinition, file->physicalName);
        return false;
    }
    const char* pending = file->intHeader.pendingKeyword;
    if (!pending[0]) return true;
    char keyword[kIntLineSize];
    char value[kIntLineSize];
    while (ReadIntLine(keyword, sizeof keyword, value, sizeof value) != kIntLineEnd)
        if (std::strcmp(keyword, pending) == 0) break;
    return true;
}

// The two-digit-year epoch: EPOCH_YEAR as the day number of 31 December of
// that year of the 1900s.
void ComputeEpoch(CDriverFile* file) {
    file->epochDay = file->epochDay < 0 ? 0 : EpochDayOfYear(file->epochDay);
}

// Columns of a direct-form table named NAME_INVB, NAME_INVC or NAME_INVD
// are inverse-key columns of field NAME.
bool AttachSuffixedInverseKeys(CDriverFile* file) {
    static const struct {
        const char* suffix;
        int32_t kind;
    } kSuffixes[] = {{"_INVB", kInverseKeyBoth}, {"_INVC", kInverseKeyUpper}, {"_INVD", kInverseKeyDescending}};
    for (int32_t k = 1; k <= file->numFields;) {
        const char* name = file->fields[k].fieldName;
        size_t length = name ? std::strlen(name) : 0;
        bool moved = false;
        for (const auto& entry : kSuffixes) {
            if (length <= 5 || strcasecmp(name + length - 5, entry.suffix) != 0) continue;
            std::string base(name, length - 5);
            int32_t owner = FindFieldByName(file->fields, base.c_str(), file->numFields);
            if (owner < 0 || owner == k) break;
            std::string column(name);  // the name moves with the field
            if (AddInverseKeyColumn(file, &file->fields[owner], owner, column.c_str(), entry.kind) != 0) {
                HostReportError(kHostErrorBadDefinition, file->physicalName);
                return false;
            }
            moved = true;
            break;
        }
        if (!moved) ++k;  // else the fields above moved down into position k
    }
    return true;
}

bool LoadFromIntFile(CDriverFile* file) {
    if (file->fields) FreeFieldArray(file);
    if (BuildFieldArrayFromColumns(file) != 0) {
        RaiseDriverStateError();
        return false;
    }
    file->numFieldsActual = file->intHeader.numberOfDfFields;
    file->hasRecnum = file->fields[0].value ? 1 : 0;

    // The open's own ".int" is still open; a lazy file reads it again.
    std::optional<IntFileScope> scope;
    if (file->lazyOpen) {
        scope.emplace();
        if (!ReopenIntFile(file, *scope)) return false;
    }
    uint16_t result = ParseIntFields(file, file->intHeader.pendingKeyword, file->intHeader.pendingValue,
                                     file->pendingCode);
    if (result != 0) {
        if (HostGetLastError() == 0) RaiseDriverStateError();
        IntFileDoneAndClose();
        return false;
    }
    ComputeEpoch(file);
    IntFileDoneAndClose();
    return true;
}

bool LoadDirectForm(CDriverFile* file) {
    CDriverField* kept = file->fields;
    int32_t keptLast = file->numFields;
    file->fields = nullptr;
    file->numFields = 0;
    if (BuildFieldArrayFromColumns(file) != 0) {
        RaiseDriverStateError();
        FreeFieldArray(file);
        file->fields = kept;
        file->numFields = keptLast;
        return false;
    }
    file->hasRecnum = file->fields[0].value ? 1 : 0;
    if (!AttachSuffixedInverseKeys(file)) {
        FreeKeptFields(kept, keptLast);
        return false;
    }

    // The number of fields the name declared ("=n"), as the field array of a
    // lazy open holds it: the table must have them all.
    int32_t declared = kept ? keptLast : file->intHeader.numberOfDfFields;
    if (declared > 0 && file->numFields < declared) {
        ReportFieldCountMismatch(declared, file->numFields);
        FreeKeptFields(kept, keptLast);
        return false;
    }
    int32_t result = 0;
    for (int32_t k = 1; kept && k <= keptLast && result == 0; ++k) result = DefineFieldFromIntValue(file, &kept[k], k);
    FreeKeptFields(kept, keptLast);
    if (result != 0) {
        RaiseDriverStateError();
        return false;
    }
    if (declared > 0 && file->numFields > declared) TraceTooManyFields(file, declared);
    file->numFieldsActual = file->numFields;
    return true;
}

bool LoadTableMetadata(CDriverFile* file) {
    if (IsTraceLevel(0)) {
        std::string line = Text(file->namespaceName) + "." + Text(file->tableName);
        TraceLine(0, "GetTableMetadata: ", line.c_str());
    }
    // A lazily opened ".int" table may have been stored by another open
    // since; a ".td" file is asked for here, against the ".int" read.
    bool stored = false;
    uint8_t dump = 1;  // the store may say its definition was dumped already
    const bool asked = file->lazyOpen || CurrentTableDefinitionMode() == kTableDefinitionTdFile;
    if (asked && file->openedFromIntFile && ForceDefinitionReload != 1) {
        stored = GetTableDefinition(file, &dump, ServerLoginsForDefinitions()) == 0;
        if (stored) file->definitionFromStore = 1;
        if (HostGetLastError() != 0) return false;
    }
    if (!stored) {
        if (!OpenServerTable(file)) return false;
        if (file->openedFromIntFile) {
            if (!LoadFromIntFile(file)) return false;
        } else if (!LoadDirectForm(file)) {
            return false;
        }
    }
    if (GetFileInformations(file) != 0) return false;
    if (dump) DumpFileStructureAtOpen(file);

    CTableDefinition* table = file->tableDefinition;
    file->dbms->SetTableRowState(table, 2);
    table->noLock = (file->fileMode & 2) != 0 ? 1 : 0;
    file->icf = &TableIcf(*table);
    file->lazyOpen = 0;
    return true;
}

}  // namespace

int32_t EpochDayOfYear(int32_t year) {
    int32_t format = HostAttributeGetNumeric(DF_DATE_FORMAT);
    char separator = static_cast<char>(HostAttributeGetNumeric(DF_DATE_SEPARATOR));
    char text[64];
    if (format == 0)
        std::snprintf(text, sizeof text, "12%c31%c19%02ld", separator, separator, static_cast<long>(year));
    else if (format == 1)
        std::snprintf(text, sizeof text, "31%c12%c19%02ld", separator, separator, static_cast<long>(year));
    else
        std::snprintf(text, sizeof text, "19%02ld%c12%c31", static_cast<long>(year), separator, separator);
    return HostDateTextToNumber(text);
}

void ReportFieldCountMismatch(int32_t declared, int32_t found) {
    char text[128];
    std::snprintf(text, sizeof text, "Incorrect number of fields : %ld != %ld", static_cast<long>(declared),
                  static_cast<long>(found));
    ReportDriverError(kHostErrorServer, text);
}

void TraceTooManyFields(const CDriverFile* file, int32_t declared) {
    if (!IsTraceLevel(0)) return;
    std::string line = Text(file->tableName) + " has too many fields in the SQL database " +
                       std::to_string(file->numFields) + " versus " + std::to_string(declared) + " defined in DF/INT";
    TraceLine(0, "WARNING: Table: ", line.c_str());
}

bool GetTableMetadata(CDriverFile* file) {
    if (!file) return false;
    const bool lazy = file->lazyOpen != 0;
    bool loaded = false;
    try {
        loaded = LoadTableMetadata(file);
    } catch (const CDBMSException& error) {
        ReportDriverError(kHostErrorServer, error.description[0] ? error.description : error.message);
    } catch (const std::bad_alloc&) {
        HostReportError(kHostErrorOutOfMemory, nullptr);
    }
    if (!loaded && HostGetLastError() == 0) HostReportError(kHostErrorServer, "Table metadata could not be loaded");
    // The begin passed the file over while it was not read yet.
    if (loaded && lazy) JoinTransactionAtFirstUse(file);
    if (!loaded && lazy) {
        // Stays lazy and as the open left it: the next use tries again.
        ReleaseBuiltMetadata(file);
        file->definitionFromStore = 0;
        file->numFieldsActual = file->intHeader.numberOfDfFields;
        file->epochDay = -1;
        if (!file->openedFromIntFile) BuildBareFieldArray(file, file->intHeader.numberOfDfFields);
        file->lazyOpen = 1;
    }
    return loaded;
}
