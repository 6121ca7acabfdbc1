// A relay between a client and the test server that can break a connection
// at a chosen answer of the server: right after it passes on the first
// CommandComplete whose tag begins with a given text it sends the FATAL a
// terminated backend sends (or nothing, as a network that failed there) and
// closes both sides. The server keeps what it did up to then; the client
// sees the connection end exactly there, which no timing of
// pg_terminate_backend can promise. It can also drop an answer: the
// CommandComplete of a tag and all after it, or every answer to what the
// client sent once a packet held a given text; the server did the work, the
// client never learns it.
#pragma once
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace kvx_test {

class CuttingProxy {
public:
    // Listens on 127.0.0.1 (or another loopback address, host order: a
    // server of another name), on a port the system chooses; relays to the
    // server of PGHOST and PGPORT.
    explicit CuttingProxy(uint32_t loopback = INADDR_LOOPBACK) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(loopback);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
            pipe(wake_) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Relay(); });
    }
    ~CuttingProxy() {
        if (thread_.joinable()) {
            stop_ = true;
            (void)!write(wake_[1], "x", 1);
            thread_.join();
        }
        for (Pair& pair : pairs_) Close(pair);
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0) close(fd);
    }
    CuttingProxy(const CuttingProxy&) = delete;
    CuttingProxy& operator=(const CuttingProxy&) = delete;

    // 0 when it could not listen.
    uint16_t Port() const { return port_; }
    // The next CommandComplete whose tag begins with tag ends its connection.
    void CutAfter(const std::string& tag, bool fatal) {
        std::lock_guard<std::mutex> lock(mutex_);
        cutTag_ = tag;
        cutFatal_ = fatal;
        skipCut_ = 0;
    }
    // The next CommandComplete whose tag begins with tag (after passing on
    // skip of them), and what follows it, never reach the client; the
    // connection ends there.
    void DropAnswerFrom(const std::string& tag, int skip = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        cutTag_ = tag;
        cutFatal_ = false;
        dropCut_ = true;
        skipCut_ = skip;
    }
    // Once a packet of the client holding text went on, the server's answers
    // never reach the client: the first of them ends the connection.
    void DropAnswersAfter(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropAfter_ = text;
    }
    // While on, every new connection is closed at once, as a server that
    // cannot be reached; the relayed ones go on.
    void RefuseConnections(bool on) { refuse_ = on; }
    // Relayed connections that ended (both sides closed), so that a test
    // can wait until an end the server made has reached the client.
    uint64_t Ended() const { return ended_.load(); }
    // The cut or drop asked for has happened.
    bool Cut() {
        std::lock_guard<std::mutex> lock(mutex_);
        return cutTag_.empty() && dropAfter_.empty() && !swallowing_;
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        bool started = false;    // the client's startup packet went on
        bool swallow = false;    // the server's answers are dropped
        std::string fromClient;  // before the start only
        std::string fromServer;  // a message not whole yet
    };

    static bool SendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            size -= static_cast<size_t>(sent);
        }
        return true;
    }
    static uint32_t Int32At(const std::string& bytes, size_t at) {
        uint32_t value = 0;
        std::memcpy(&value, bytes.data() + at, 4);
        return ntohl(value);
    }
    static void Close(Pair& pair) {
        for (int* fd : {&pair.client, &pair.server})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
    }
    static int ConnectServer() {
        const std::string host = Env("PGHOST", "localhost"), port = Env("PGPORT", "5432");
        if (!host.empty() && host[0] == '/') {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::snprintf(address.sun_path, sizeof address.sun_path, "%s/.s.PGSQL.%s", host.c_str(), port.c_str());
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
            if (fd >= 0) close(fd);
            return -1;
        }
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
        int fd = -1;
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                close(fd);
                fd = -1;
            }
        }
        freeaddrinfo(found);
        return fd;
    }

    // Client bytes go on as they come; before the start, a request for TLS
    // or GSS encryption is declined here so that the server's messages stay
    // readable.
    bool FromClient(Pair& pair, const char* data, size_t size) {
        if (pair.started) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!dropAfter_.empty() && std::string(data, size).find(dropAfter_) != std::string::npos) {
                    dropAfter_.clear();
                    pair.swallow = true;
                    swallowing_ = true;
                }
            }
            return SendAll(pair.server, data, size);
        }
        pair.fromClient.append(data, size);
        while (!pair.started && pair.fromClient.size() >= 8) {
            const uint32_t code = Int32At(pair.fromClient, 4);
            if (Int32At(pair.fromClient, 0) == 8 && (code == 80877103 || code == 80877104)) {
                pair.fromClient.erase(0, 8);
                if (!SendAll(pair.client, "N", 1)) return false;
                continue;
            }
            pair.started = true;
        }
        if (!pair.started) return true;
        const bool sent = SendAll(pair.server, pair.fromClient.data(), pair.fromClient.size());
        pair.fromClient.clear();
        return sent;
    }
    // Server messages go on whole, so that the cut falls between two.
    bool FromServer(Pair& pair, const char* data, size_t size) {
        if (pair.swallow) {
            std::lock_guard<std::mutex> lock(mutex_);
            swallowing_ = false;
            return false;
        }
        pair.fromServer.append(data, size);
        size_t whole = 0;
        bool cut = false, fatal = false;
        while (!cut && pair.fromServer.size() - whole >= 5) {
            const size_t length = 1 + Int32At(pair.fromServer, whole + 1);
            if (pair.fromServer.size() - whole < length) break;
            if (pair.fromServer[whole] == 'C') {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!cutTag_.empty() && pair.fromServer.compare(whole + 5, cutTag_.size(), cutTag_) == 0 &&
                    skipCut_-- <= 0) {
                    cut = true;
                    fatal = cutFatal_;
                    cutTag_.clear();
                    // Dropped: the answer and all after it stay here.
                    if (dropCut_) {
                        dropCut_ = false;
                        break;
                    }
                }
            }
            whole += length;
        }
        std::string out = pair.fromServer.substr(0, whole);
        pair.fromServer.erase(0, whole);
        if (fatal) {
            std::string body;
            for (const char* field :
                 {"SFATAL", "VFATAL", "C57P01", "Mterminating connection due to administrator command"})
                body.append(field, std::strlen(field) + 1);
            body += '\0';
            const uint32_t total = htonl(static_cast<uint32_t>(body.size() + 4));
            out += 'E';
            out.append(reinterpret_cast<const char*>(&total), 4);
            out += body;
        }
        return SendAll(pair.client, out.data(), out.size()) && !cut;
    }

    void Relay() {
        char buffer[65536];
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
            for (Pair& pair : pairs_) {
                fds.push_back({pair.client, POLLIN, 0});
                fds.push_back({pair.server, POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), -1) < 0) continue;
            const size_t polled = pairs_.size();
            if (fds[1].revents & POLLIN) {
                const int client = accept(listener_, nullptr, nullptr);
                const int server = client >= 0 && !refuse_ ? ConnectServer() : -1;
                if (server >= 0) {
                    // Each relayed piece goes at once: small writes held back
                    // for an acknowledgement would cost 40 ms each.
                    const int on = 1;
                    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    Pair& pair = pairs_.emplace_back();
                    pair.client = client;
                    pair.server = server;
                } else if (client >= 0) {
                    close(client);
                }
            }
            auto pair = pairs_.begin();
            for (size_t i = 0; i < polled; ++i) {
                const pollfd* sides = &fds[2 + 2 * i];
                bool open = true;
                for (int side = 0; side < 2 && open; ++side) {
                    if (!(sides[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    const ssize_t got = recv(sides[side].fd, buffer, sizeof buffer, 0);
                    if (got <= 0) {
                        open = false;
                    } else if (side == 0) {
                        open = FromClient(*pair, buffer, static_cast<size_t>(got));
                    } else {
                        open = FromServer(*pair, buffer, static_cast<size_t>(got));
                    }
                }
                if (open) {
                    ++pair;
                } else {
                    Close(*pair);
                    pair = pairs_.erase(pair);
                    ++ended_;
                }
            }
        }
    }

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::list<Pair> pairs_;  // the relay thread's alone
    std::mutex mutex_;
    std::string cutTag_;
    bool cutFatal_ = false;
    bool dropCut_ = false;       // the cut drops its answer
    int skipCut_ = 0;            // answers of the tag passed on before the cut
    std::string dropAfter_;      // a client packet holding it starts a drop
    bool swallowing_ = false;    // a drop started and saw no answer yet
    std::atomic<uint64_t> ended_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> refuse_{false};
    std::thread thread_;
};

}  // namespace kvx_test
