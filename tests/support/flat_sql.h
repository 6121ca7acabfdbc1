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

}  // namespace kvx_test
