// Stored table definitions at open time: by the table-definition mode of
// DriverState a built definition is kept in the process-wide cache (0,
// Cached), in a ".td" file per table (1, TdFile) or not at all (2,
// IntFile); the open path asks GetTableDefinition first and falls back on
// the ".int" file and the catalogue when it fails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class CDBMS;
class CTableDefinition;
struct CDriverFile;

enum TableDefinitionModes : uint32_t {
    kTableDefinitionCached = 0,
    kTableDefinitionTdFile = 1,
    kTableDefinitionIntFile = 2,
};

// The default namespace of tables whose definition says theirs was the
// default one (attribute kvx_pg_namespace); empty: the default schema.
extern char DefaultNamespace[256];

// DriverState's table-definition mode (Cached without DriverState).
uint32_t CurrentTableDefinitionMode();

// The ".td" file of an ".int" path: the whole file name lower-cased, a
// final ".int" replaced by ".td" (else ".td" appended), in
// LocalTdPath when one is set, else in the ".int" file's folder. Only the
// file name is lower-cased: folders keep their case. Empty when no name can
// be made (no file name, or too long a path).
std::string TableDefinitionFileName(const char* intPath);

// A fingerprint (64-bit FNV-1a) of an ".int" text: of the file a descriptor
// has open, read from its start without moving it, or of the file a path
// names. 0 when it is no regular file or cannot be read.
uint64_t IntTextFingerprint(int descriptor);
uint64_t IntFileFingerprint(const char* path);
// The ".int" text's place in the origin of a definition opened by the
// table's server name: such a definition is stored nowhere, so it is never
// compared with an ".int" file's fingerprint.
constexpr uint64_t kNoIntFileText = 1;

// What a stored definition was made from, kept in its options' spare name
// (the cache copies it, a ".td" file holds it): the ".int" text, the server
// the login reaches (what the server is, whatever name the login gave it)
// and the server's stamp of the table's shape (columns, their defaults,
// identity, generation and domains, and indexes). A stored definition
// serves only while all three are what the open finds now; one written
// before (empty there) never does, and is read again and written anew.
//
// The stamp and the server, asked of the server by the layer that has it
// (set once by that layer); false when they could not be asked. An empty
// stamp: no such table. The server's identity and the stamps of all its
// tables are asked once per connection, so that an open of a stored
// definition costs no round trip; they are asked again when the connection
// is made anew and once a statement met a table of another shape than the
// one held (a column, table or type the server does not know, a value its
// column refuses). Fresh (the catalogue being read): the table's stamp
// asked now.
//
// Whenever the driver forgets stored definitions (the cache cleared, a
// table's definition forgotten for a structure change) the count below
// goes up, and the stamps a login learned before it are asked again.
uint64_t StoredDefinitionsForgotten();
void NoteStoredDefinitionsForgotten();
// How old a stamp may be: asked now (the catalogue about to be read), a
// moment old at most (an open, a find, a save and a delete: an index made
// plain or dropped shows in no result, nor does a column widened under a
// new record's save, and the question, which covers every table the
// connection keeps whose stamp is as old, is asked at most once a moment).
enum class StampAge { kNow, kMoment };
using TableStampReader = bool (*)(CDBMS* dbms, const char* schema, const char* table, StampAge age,
                                  std::string* stamp, std::string* server);
void SetTableStampReader(TableStampReader reader);
// The origin text of a definition of the file's table (the record's names
// and ".int"): as the table is now (fresh) or as the login last learned it;
// empty when the server could not be asked.
std::string DefinitionOrigin(CDriverFile* file, CDBMS* dbms, const char* nspace, const char* table,
                             uint64_t intText, bool fresh);

// Whether the open table is still as the server's stamp of it was when its
// definition was made, by the stamp the connection knows (asked again after
// a reconnection, a statement that met a table of another shape, or the
// driver forgetting definitions): false, with the error that says to open
// the table again, where another program changed its columns, indexes or
// key since. A definition kept with no stamp, or a server that cannot be
// asked now, passes. The stamp is a moment old at most. A find is held to
// the table's indexes only: the row description of each result holds the
// columns it reads to the definition (a column whose type changed is read
// where its values fit the field). A save or delete is held to all of it.
enum class TableUse { kFind, kChange };
bool TableStillAsDefined(CDriverFile* file, TableUse use);

// Writes the ".td" file of an open table from a copy of its definition (the
// live one is not touched): 0, or -1 when it was not written.
int32_t CreateTableDefinitionFile(CDriverFile* file);
// Reads the ".td" file of the file's ".int" path; none on failure (traced).
std::unique_ptr<CTableDefinition> LoadTableDefinitionFile(CDriverFile* file);
// Forgets the stored definition of an ".int" path, by the same rule that
// stores and finds it: the ".td" file (TdFile) or every cache entry of the
// path (Cached). 0; 65535 when memory ran out.
uint16_t DeleteTableDefinitionFile(const char* path);
// The server logins a stored definition is checked against, as the layer
// that makes logins keeps them.
class CDefinitionLogins {
public:
    virtual ~CDefinitionLogins() = default;
    // Server name of the last successful login.
    virtual const char* CurrentServerName() = 0;
    // The first non-empty default database: the driver-wide name, else the
    // database of the most recent login.
    virtual std::string DefaultDatabaseName() = 0;
    // The login of the server, the automatic login asked for one when there
    // is none (the newest login taken then when the server was defaulted):
    // its database interface and user name, or none.
    virtual CDBMS* FindLogin(const char* server, bool serverDefaulted, const char** userName) = 0;
};

// Fills the file record from a stored definition: 0; 65535 when no login
// could be found or made for its server (error 75 raised); -1 on any other
// failure (none stored, a stored definition that does not fit the current
// database or namespace, no memory). The dump flag is cleared for a
// definition from the cache and set otherwise. In TdFile mode the record
// holds what the open of its ".int" made of it (table, server, database,
// namespace and owner names and which of them the ".int" left to the
// defaults): a ".td" file that names another table is not used (-1).
int32_t GetTableDefinition(CDriverFile* file, uint8_t* dumpFlag, CDefinitionLogins& logins);
