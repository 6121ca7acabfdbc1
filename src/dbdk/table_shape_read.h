// The shape (model/table_shape.h) of a table as the server holds it now,
// read on the login's current connection: inside a transaction it sees the
// transaction's own changes.
#pragma once
#include <cstdint>
#include <string>

class CDBMS;

// 1 with *shape when the table is there, 0 when it is not, -1 when the
// server could not tell (the login's error record says why).
int32_t ServerTableShape(CDBMS* dbms, const std::string& schema, const std::string& table, std::string* shape);
