// The catalogue reader: turns one table's entries in the PostgreSQL system
// catalogues into a table definition (relation, columns, server indexes with
// their DataFlex numbers), answers whether a table exists and counts rows.
// Names travel as statement parameters, never inside the statement text.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

class CColumnDefinition;
class CServerIndexDefinition;
class CTableDefinition;
class CTracer;
struct CConnectionState;

class CDataReader {
public:
    CDataReader() = default;
    CDataReader(const CDataReader&) = delete;
    CDataReader& operator=(const CDataReader&) = delete;
    virtual ~CDataReader();

    // Binds the reader to the current database's connection; the login calls
    // it whenever it makes a connection current. Neither is owned.
    void Attach(CConnectionState* state, CTracer* trace);
    void Detach();
    bool IsAttached() const { return m_Attached != 0; }

    bool TableExists(const char* schema, const char* table);
    // Fills target: relation, columns, then indexes. Throws CDBMSException;
    // the target is then only partly filled and must be dropped.
    void ReadTableStructure(const char* schema, const char* table, const char* defaultTablespace,
                            CTableDefinition& target);
    void ReadRelation(const char* schema, const char* table, const char* defaultTablespace,
                      CTableDefinition& target);
    void ReadColumns(std::vector<std::unique_ptr<CColumnDefinition>>& columns, CTableDefinition& target);
    void ReadIndexes(const char* schema, const char* table,
                     std::vector<std::unique_ptr<CServerIndexDefinition>>& indexes,
                     const char* defaultTablespace, CTableDefinition& target);
    uint32_t CountTableRows(CTableDefinition& table);

private:
    void CheckAttached() const;
    // Runs a catalogue statement with text parameters. A statement that
    // fails is an error (never an empty answer): it throws with the server's
    // message, and inside a transaction the transaction is restarted so that
    // the connection stays usable.
    PGresult* Query(const char* statement, const std::vector<const char*>& values);

    uint8_t m_Attached = 0;
    CConnectionState* m_State = nullptr;  // not owned
    CTracer* m_Trace = nullptr;           // not owned; only TableExists traces
};

// How the reader numbers a table's server indexes for DataFlex, once all of
// them are read (exposed for tests). Index 0 is reserved for the index whose
// only key column is the RECNUM column; an index that merely ends with it
// is an ordinary index. Then the primary key, then the rest in list order.
void NumberServerIndexes(CTableDefinition& target);

// The column an expression key part of an index stands for when it is
// lower() or upper() of one plain column: its attribute number, else 0.
// expression is one node of pg_index.indexprs as the server prints it.
int32_t CaseFoldedAttribute(const std::string& expression);

// The top-level nodes of pg_index.indexprs, one per expression key part.
std::vector<std::string> SplitIndexExpressions(const char* text);
