// A statement of the program run through the flat embedded-SQL functions of
// a session's module, as a DataFlex program runs its own SQL.
#pragma once
#include <cstdint>
#include <string>

#include "lib/session.h"

namespace kvx_test {

// Opens, sets, prepares, executes and closes; the first failing answer, 0
// when all were done (-1 without the functions).
inline int32_t FlatSql(kvxhost::Session& session, const std::string& text) {
    using OpenCommand = int32_t (*)(int32_t*);
    using SetStatement = int32_t (*)(int32_t, const char*);
    using Execute = int32_t (*)(int32_t, int32_t);
    using Close = int32_t (*)(int32_t);
    const auto open = reinterpret_cast<OpenCommand>(session.module().Symbol("ESqlOpenCommand"));
    const auto set = reinterpret_cast<SetStatement>(session.module().Symbol("ESqlSetStatement"));
    const auto prepare = reinterpret_cast<Execute>(session.module().Symbol("ESqlPrepareStatement"));
    const auto execute = reinterpret_cast<Execute>(session.module().Symbol("ESqlExecuteStatement"));
    const auto close = reinterpret_cast<Close>(session.module().Symbol("ESqlCloseStatement"));
    int32_t statement = -1;
    if (!open || !set || !prepare || !execute || !close || open(&statement) != 0) return -1;
    int32_t done = set(statement, text.c_str());
    if (done == 0) done = prepare(statement, 0);
    if (done == 0) done = execute(statement, 0);
    close(statement);
    return done;
}

// The first column of the first row the program's statement answers, as
// FlatSql runs it; empty when it failed or answered no row.
inline std::string FlatSqlValue(kvxhost::Session& session, const std::string& text) {
    using OpenCommand = int32_t (*)(int32_t*);
    using SetStatement = int32_t (*)(int32_t, const char*);
    using Execute = int32_t (*)(int32_t, int32_t);
    using Row = int32_t (*)(int32_t);
    using Data = int32_t (*)(int32_t, int32_t, const char**);
    const auto open = reinterpret_cast<OpenCommand>(session.module().Symbol("ESqlOpenCommand"));
    const auto set = reinterpret_cast<SetStatement>(session.module().Symbol("ESqlSetStatement"));
    const auto prepare = reinterpret_cast<Execute>(session.module().Symbol("ESqlPrepareStatement"));
    const auto execute = reinterpret_cast<Execute>(session.module().Symbol("ESqlExecuteStatement"));
    const auto next = reinterpret_cast<Row>(session.module().Symbol("ESqlGetNextRow"));
    const auto data = reinterpret_cast<Data>(session.module().Symbol("ESqlGetColumnData"));
    const auto close = reinterpret_cast<Row>(session.module().Symbol("ESqlCloseStatement"));
    int32_t statement = -1;
    if (!open || !set || !prepare || !execute || !next || !data || !close || open(&statement) != 0) return "";
    std::string value;
    const char* cell = nullptr;
    if (set(statement, text.c_str()) == 0 && prepare(statement, 0) == 0 && execute(statement, 0) == 0 &&
        next(statement) == 0 && data(statement, 1, &cell) == 0 && cell)
        value = cell;
    close(statement);
    return value;
}

}  // namespace kvx_test
