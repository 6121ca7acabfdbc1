// One definition read from a ".td" file without a login: the file is closed
// on every way out and its system error is left in errno.
#include <cerrno>
#include <memory>

#include "model/error_record.h"
#include "model/table_definition.h"
#include "model/td_file.h"
#include "runtime/errors.h"

std::unique_ptr<CTableDefinition> ReadTdFileDefinition(const char* path, CErrorRecord& errors, void* ownerContext) {
    errors.ClearErrorRecord();
    CTDFile file;
    std::unique_ptr<CTableDefinition> table;
    try {
        file.Open(path, true);
        auto definition = std::make_unique<CTableDefinition>(ownerContext);
        try {
            file.ReadTableDefinition(*definition);
            table = std::move(definition);
        } catch (const CDBMSException&) {
            // The file keeps the reader's error, which goes to the record.
            if (file.LastError()) errors.setError(*file.LastError());
        }
    } catch (const CDBMSException& error) {
        errors.setError(error);
    } catch (...) {
        // Anything else (no memory) leaves the definition unread: the caller
        // reports the failure from the empty answer and the record's text.
        errors.RecordUnexpectedError();
        table.reset();
    }
    int systemError = file.LastSystemError();
    file.Close();
    errno = systemError;
    return table;
}
