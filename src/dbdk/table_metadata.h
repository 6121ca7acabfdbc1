// The metadata of an open table: its field, index and inverse-key arrays
// built from the stored definitions, or from the server catalogue merged with
// the ".int" file's lines, and the server-side definition (field
// definitions, DataFlex indexes with their key buffers, options, ICF) made
// from them.
#pragma once
#include <cstdint>
#include <string>

struct CDriverFile;

// Loads the metadata of an opened (or lazily opened) file; false after an
// error has been raised. A lazily opened file that fails stays lazy and as
// it was, so that its next use tries again.
bool GetTableMetadata(CDriverFile* file);
// Indexes, primary index and the server-side definitions of a file whose
// field array is built: 0, or -1 after an error has been raised.
int32_t GetFileInformations(CDriverFile* file);
// What a definition read from the catalogue for the file is made from
// (DefinitionOrigin), noted before the read; the store of that file's
// definition takes it (empty for any other file: nothing is stored).
void NotePendingOrigin(const CDriverFile* file, std::string origin);
std::string TakePendingOrigin(const CDriverFile* file);
// The options block of the file handed to its table definition.
void SetServerTableOptions(CDriverFile* file);
// One field definition per DataFlex field; false after an error.
bool BuildColumnDefinitions(CDriverFile* file);
// The fields' main indexes, settled once the indexes are built, given to
// their field definitions.
void CarryMainIndexes(CDriverFile* file);
// One DataFlex index definition per index, with its key buffers.
void BuildIndexKeyBuffers(CDriverFile* file);

// The text of DataFlex error 25000 for a table with fewer columns than
// fields declared.
// The day number the open makes of an EPOCH_YEAR value: 31 December of
// that year of the 1900s, by the runtime's date conversion.
int32_t EpochDayOfYear(int32_t year);
void ReportFieldCountMismatch(int32_t declared, int32_t found);
void TraceTooManyFields(const CDriverFile* file, int32_t declared);
