// Which table an index of a schema belongs to, as the catalogue says:
// index names are cut to the server's limit, so two tables' names may make
// the same index name.
#pragma once
#include <string>

class CDBMS;

// The table (as the server writes its name) of the index name in schema
// when it is not own (as statements write it), else empty. False when the
// question failed: the login's error record tells why.
bool IndexOfAnotherTable(CDBMS* dbms, const std::string& schema, const std::string& name, const std::string& own,
                         std::string* table);
