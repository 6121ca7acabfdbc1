// The database interface's operations on ".td" files: a definition read
// is listed by the connection manager; one written goes through it with the
// file lent for the operation. Failures land in the login's error record;
// the file is closed on every way out.
#include <cerrno>
#include <memory>
#include <new>

#include "model/table_definition.h"
#include "model/td_file.h"
#include "pg/connection_manager.h"
#include "pg/pg_sql_api.h"
#include "runtime/errors.h"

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
    std::unique_ptr<CTableDefinition> table = ReadTdFileDefinition(path, *this, &m_ConnectionManager);
    if (!table) return -1;
    const int systemError = errno;  // the file's, which listing must not change
    int32_t number = -1;
    try {
        number = m_ConnectionManager.AddTable(table.release());
    } catch (const std::bad_alloc&) {
        number = -1;  // the definition went with the failed listing
    }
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
        RecordUnexpectedError();
        written = false;
    }
    int systemError = file.LastSystemError();
    file.Close();
    errno = systemError;
    return written;
}
