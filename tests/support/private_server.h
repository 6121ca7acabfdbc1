// A PostgreSQL 15 server of the test's own, in a temporary folder, that the
// test may stop and start for real (as scripts/with-pg.sh starts the shared
// one: the postgres user runs it, since the server refuses to run as root).
// It listens on 127.0.0.1 only, on a port the system had free; its user
// postgres has a password of its own.
#pragma once
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace kvx_test {

class PrivateServer {
public:
    PrivateServer() {
        std::string folder = (std::filesystem::temp_directory_path() / "kvx_pgserver_XXXXXX").string();
        if (!mkdtemp(folder.data())) return;
        folder_ = folder;
        port_ = FreePort();
        // A password of this server alone, for its postgres user.
        std::ifstream random("/dev/urandom", std::ios::binary);
        for (int i = 0; i < 24 && random; ++i) password_ += "abcdefghijklmnopqrstuvwxyz0123456789"[random.get() % 36];
        const std::string passwordFile = folder_ + "/password";
        std::ofstream(passwordFile) << password_ << "\n";
        if (geteuid() == 0) {
            const passwd* postgres = getpwnam("postgres");
            if (!postgres || chown(folder_.c_str(), postgres->pw_uid, postgres->pw_gid) != 0 ||
                chown(passwordFile.c_str(), postgres->pw_uid, postgres->pw_gid) != 0)
                return;
            asPostgres_ = "runuser -u postgres -- ";
        }
        ok_ = port_ != 0 && password_.size() == 24 &&
              Run(kBin + std::string("initdb -D ") + Data() + " -A scram-sha-256 -U postgres --pwfile=" +
                  passwordFile + " -E UTF8 --locale=C.UTF-8 --no-sync --no-instructions") &&
              Start();
    }
    ~PrivateServer() {
        if (folder_.empty()) return;
        Run(kBin + std::string("pg_ctl -D ") + Data() + " -m immediate -w stop");
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // Whether the server was made and runs; else Log() says why.
    bool Ok() const { return ok_; }
    uint16_t Port() const { return port_; }
    const std::string& Password() const { return password_; }
    // Started, and taking connections once this answers true.
    bool Start() {
        return Run(kBin + std::string("pg_ctl -D ") + Data() + " -l " + folder_ + "/server.log -w -t 60 -o \"-p " +
                   std::to_string(port_) + " -k " + folder_ +
                   " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=60\" start");
    }
    // Stopped as an administrator stops it: every session ended at once.
    bool Stop() { return Run(kBin + std::string("pg_ctl -D ") + Data() + " -m fast -w -t 60 stop"); }
    // What the server and its tools wrote.
    std::string Log() const {
        std::ifstream in(folder_ + "/server.log");
        std::ifstream tools(folder_ + "/tools.log");
        return std::string(std::istreambuf_iterator<char>(tools), {}) +
               std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

    std::string Data() const { return folder_ + "/data"; }
    // The folder's name is the test's own (mkdtemp): no outside text reaches
    // the command.
    bool Run(const std::string& command) const {
        return std::system((asPostgres_ + command + " >>" + folder_ + "/tools.log 2>&1").c_str()) == 0;
    }
    static uint16_t FreePort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        uint16_t port = 0;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
        if (fd >= 0) close(fd);
        return port;
    }

    std::string folder_;
    std::string asPostgres_;
    std::string password_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace kvx_test
