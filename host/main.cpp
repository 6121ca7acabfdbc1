// kvxhost: loads the driver module the way the DataFlex runtime does and
// runs a small DataFlex-style session with the trace on: log in, open a
// table by its direct name, read it in index order, close, log out; then
// shows what the driver wrote.
//
//   kvxhost [module path]
//
// The module defaults to the one built beside this program. The login uses
// PGHOST as the server name, PGUSER and PGPASSWORD; the table is
// $KVX_SAMPLE_TABLE (default kvx_sample, three fields besides RECNUM) in
// $PGDATABASE. Exit status: 0 when the module was bound, 1 when loading or
// binding failed, 2 for a bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lib/session.h"

namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void PrintFile(const char* title, const std::string& path) {
    std::printf("\n%s (%s):\n", title, path.c_str());
    std::ifstream in(path);
    if (!in) {
        std::printf("  (not written)\n");
        return;
    }
    std::string line;
    while (std::getline(in, line)) std::printf("  %s\n", line.c_str());
}

void ShowErrors(kvxhost::Session& session) {
    for (const kvxhost::RaisedError& e : session.Errors())
        std::printf("         error %d: %s\n", e.number, e.text.c_str());
    session.ClearErrors();
}

// clear, find ge by index 1, then find gt until the end, as a DataFlex
// program walks a file.
void ReadSampleTable(kvxhost::Session& session, const std::string& server) {
    std::string table = Env("KVX_SAMPLE_TABLE");
    if (table.empty()) table = "kvx_sample";
    std::string database = Env("PGDATABASE");
    std::string name = "//" + server + "/" + database + "*public*" + table + "=3";
    std::printf("open     %s\n", name.c_str());
    int32_t handle = session.Open(name);
    if (!handle) {
        ShowErrors(session);
        return;
    }
    std::printf("         handle %d\n", handle);
    session.Clear(handle);
    session.Find(handle, 1, kvxhost::FindMode::GE);
    int rows = 0;
    while (session.LastError() == 0 && rows < 100) {
        std::printf("found    recnum %s:", session.GetField(handle, 0).c_str());
        for (int32_t field = 1; field <= 3; ++field)
            std::printf(" [%s]", session.GetField(handle, field).c_str());
        std::printf("\n");
        ++rows;
        session.Find(handle, 1, kvxhost::FindMode::GT);
    }
    std::printf("         %d rows; the last find ended with error %d\n", rows, session.LastError());
    session.ClearErrors();
    session.Close(handle);
    ShowErrors(session);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (!std::strcmp(argv[1], "-h") || !std::strcmp(argv[1], "--help")))) {
        std::fprintf(stderr, "usage: %s [module path]\n", argv[0]);
        return 2;
    }
    std::string modulePath = argc == 2 ? argv[1] : KVX_PG_MODULE_PATH;

    try {
        kvxhost::Session session(modulePath);
        const DriverFuncTable* table = session.module().FuncTable();
        std::printf("loaded   %s\n", modulePath.c_str());
        std::printf("bound    driver \"%.13s\", prefix \"%s\", function table at %p\n", table->driverId,
                    session.module().Prefix().c_str(), static_cast<const void*>(table));

        session.EnableTrace(3);
        std::string server = Env("PGHOST");
        std::printf("login    server \"%s\", user \"%s\"\n", server.c_str(), Env("PGUSER").c_str());
        session.Login(server, Env("PGUSER"), Env("PGPASSWORD"));
        std::printf("         driver state %s\n", session.module().IsInitialized() ? "created" : "missing");
        ShowErrors(session);
        if (session.LastError() == 0) ReadSampleTable(session, server);

        session.Deinitialize();
        std::printf("deinitialize: driver state %s\n", session.module().IsInitialized() ? "kept" : "released");

        PrintFile("trace", session.TracePath());
        PrintFile("command trace", session.CommandTracePath());
    } catch (const kvxhost::BindError& e) {
        std::fprintf(stderr, "kvxhost: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kvxhost: %s\n", e.what());
        return 1;
    }
    return 0;
}
