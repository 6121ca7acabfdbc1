/*
 * Lists the login's open table definitions in a forward list, newest first, each under a number
 * taken from m_NextTableNumber. OpenTable checks through the catalogue reader that the table
 * exists, reads its structure into a new definition and lists it. FindTable looks up by number
 * through a one-entry cache. RemoveTable deletes a listed table, clears the cache if it pointed
 * there, and gives back the highest number when that is the one removed.
 */
#include <cstdio>
#include <cstring>

#include "model/table_definition.h"
#include "model/table_shape.h"
#include "pg/connection_manager.h"
#include "model/connection_lists.h"
#include "pg/qualified_names.h"
#include "runtime/errors.h"

int32_t CConnectionManager::TableExists(const char* schema, const char* table) {
    // Checks run in order: a database is open, both names are non-empty, a reader is set; each
    // failure throws its own code. Servers without schemas get a null schema.
    if (!m_DatabaseOpened) throw CDBMSException(0, 30, nullptr);
    if (!schema || !*schema || !table || !*table) throw CDBMSException(0, 41, nullptr);
    if (!m_DataReader) throw CDBMSException(3, 51, nullptr);
    return ReaderTableExists(*m_DataReader, HasSchemas() ? schema : nullptr, table) ? 1 : 0;
}

int32_t CConnectionManager::OpenTable(const char* schema, const char* table) {
    // Made first, so the definition is freed if any check below throws.
    auto definition = std::make_unique<CTableDefinition>(this);
    if (TableExists(schema, table) == 0) throw CDBMSException(4, 17, nullptr);
    if (!m_DataReader) {
        char text[512];
        std::snprintf(text, sizeof(text), "Unable to read table information. %s", table);
        throw CDBMSException(4, 2, text);
    }
    ReaderReadTableStructure(*m_DataReader, HasSchemas() ? schema : nullptr, table, m_CurrentTablespace,
                             *definition);
    CopyName512(definition->schemaName, schema);
    CopyName512(definition->tableName, table);
    definition->catalogueShape = TableShape(*definition);
    return ListTable(std::move(definition));
}

int32_t CConnectionManager::ListTable(std::unique_ptr<CTableDefinition> table) {
    int32_t number = m_NextTableNumber++;
    table->tableNumber = static_cast<uint32_t>(number);
    // Qualifying reads the schema and table names already on the definition, so AddTable callers
    // must have set them.
    QualifyTableName(table.get());
    m_OpenTables.push_front(std::move(table));
    ++m_TableCount;
    return number;
}

int32_t CConnectionManager::AddTable(CTableDefinition* table) {
    return ListTable(std::unique_ptr<CTableDefinition>(table));
}

CTableDefinition* CConnectionManager::FindTable(int32_t number) {
    if (number < 0) return nullptr;
    // A hit skips the walk; RemoveTable clears the cache when its table goes, so the pointer never
    // outlives it.
    if (m_CacheEntry && m_CacheNumber == number) return m_CacheEntry;
    for (const auto& table : m_OpenTables) {
        if (static_cast<int32_t>(table->tableNumber) == number) {
            m_CacheNumber = number;
            m_CacheEntry = table.get();
            return table.get();
        }
    }
    return nullptr;
}

bool CConnectionManager::RemoveTable(CTableDefinition* table) {
    auto before = m_OpenTables.before_begin();
    for (auto it = m_OpenTables.begin(); it != m_OpenTables.end(); before = it, ++it) {
        if (it->get() != table) continue;
        // With 1, 2 and 3 listed, removing 3 sets the next number to 3 for reuse, while removing 2
        // leaves it at 4 and number 2 is not given out again.
        if (static_cast<int32_t>(table->tableNumber) == m_NextTableNumber - 1)
            m_NextTableNumber = static_cast<int32_t>(table->tableNumber);
        if (m_CacheEntry == table) {
            m_CacheEntry = nullptr;
            m_CacheNumber = -1;
        }
        m_OpenTables.erase_after(before);
        --m_TableCount;
        // Once the list is empty, numbering starts over at 1.
        if (m_OpenTables.empty()) m_NextTableNumber = 1;
        return true;
    }
    return false;
}

bool CConnectionManager::WriteTableDefinition(CTableDefinition* table) {
    if (!m_TdFile) return false;
    // Only CDBMSException becomes false; any other exception passes to the caller.
    try {
        TdFileWriteEntry(*m_TdFile, *table);
    } catch (const CDBMSException&) {
        return false;
    }
    return true;
}

void CConnectionManager::QualifyTableName(CTableDefinition* table) const {
    WriteQualifiedName(table->qualifiedName, sizeof(table->qualifiedName), table->schemaName, table->tableName,
                       HasSchemas());
}
