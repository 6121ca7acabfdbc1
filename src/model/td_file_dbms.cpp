// The database interface's operations on ".td" files: open the file, move
// one definition through the connection manager, close it again. Failures
// land in the login's error record; the file is closed on every way out.
#include <cerrno>

#include "model/table_definition.h"
#include "model/td_file.h"
#include "pg/connection_manager.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

void TdFileReadEntry(CTDFile& file, CTableDefinition& target) { file.ReadTableDefinition(target); }

void TdFileWriteEntry(CTDFile& file, CTableDefinition& table) { file.WriteTableDefinition(table); }

namespace {

// Lends the file to the connection manager for one operation.
class LentTdFile {
public:
    LentTdFile(CConnectionManager& manager, CTDFile& file) : manager_(manager) { manager_.m_TdFile = &file; }
    ~LentTdFile() { manager_.m_TdFile = nullptr; }

private:
    CConnectionManager& manager_;
};

}  // namespace

int32_t CPgSqlApi::ReadTableDefinitionFile(const char* path) {
    ClearErrorRecord();
    CTDFile file;
    LentTdFile lent(m_ConnectionManager, file);
    int32_t number = -1;
    try {
        file.Open(path, true);
        number = m_ConnectionManager.ReadTableDefinition();
        // The manager swallows the reader's exception; the file keeps it.
        if (number <= 0 && file.LastError()) setError(*file.LastError());
    } catch (const CDBMSException& error) {
        setError(error);
        number = -1;
    } catch (...) {
        number = -1;
    }
    int systemError = file.LastSystemError();
    file.Close();
    errno = systemError;
    return number;
}

bool CPgSqlApi::WriteTableDefinitionFile(const char* path, CTableDefinition* table) {
    ClearErrorRecord();
    if (!table) return false;
    CTDFile file;
    LentTdFile lent(m_ConnectionManager, file);
    bool written = false;
    try {
        file.Open(path, false);
        written = m_ConnectionManager.WriteTableDefinition(table);
        if (!written && file.LastError()) setError(*file.LastError());
    } catch (const CDBMSException& error) {
        setError(error);
        written = false;
    } catch (...) {
        written = false;
    }
    int systemError = file.LastSystemError();
    file.Close();
    errno = systemError;
    return written;
}
