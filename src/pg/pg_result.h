// One owner for a libpq result, so that it is cleared on every way out of a
// function, a throw included, and the small readers of its fields.
#pragma once
#include <cstddef>
#include <cstring>
#include <memory>

#include <libpq-fe.h>

struct PgResultClear {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};

// Hand the result on with release() where the receiver clears it itself
// (CPgConnection::ThrowServerError does).
using PgResultHolder = std::unique_ptr<PGresult, PgResultClear>;

// A field's text; NULL reads as the empty text.
inline const char* PgFieldText(const PGresult* result, int row, int field) {
    return PQgetisnull(result, row, field) ? "" : PQgetvalue(result, row, field);
}

// Copies a catalogue name into a fixed name field, cut to fit, always ended.
template <size_t N>
void CopyFixedName(char (&target)[N], const char* text) {
    const size_t length = text ? strnlen(text, N - 1) : 0;
    std::memcpy(target, text ? text : "", length);
    target[length] = '\0';
}
