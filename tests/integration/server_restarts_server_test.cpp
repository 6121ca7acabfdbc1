// Programs at work while their server is really stopped and started: a
// private PostgreSQL of the test's own, stopped fast and started at once, or
// stopped for a second or two in which connections are refused. Each
// program is a process of its own with its own login, driving the built
// module through the test host's Session: saves in a keyed table and in one
// without a key (a column of it left to the server's default, which a begin
// reads back to keep the record), one-trip CALL_DRIVER 3 statements and
// program transactions
// (on any error it aborts and goes on; after a failed begin half of them
// abort, half take it as nothing begun). Four open their tables lazily and
// open one afresh before each transaction, as a program opens the files of
// a view. After every outage, with the
// programs between steps, the server shows no session of theirs inside a
// transaction (none of them has one begun) and each program's
// TransactionStart works. At the end every answer is held against what the
// server keeps: done is kept once, failed never, unknown at most once.
//
// KVX_SERVER_RESTARTS sets the number of outages (a soak by hand);
// KVX_TEST_MODULE runs the programs on another build's module.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/admin_connection.h"
#include "support/private_server.h"
#include "support/test_env.h"

namespace {

constexpr int kPrograms = 6;
constexpr const char* kServer = "127.0.0.1";
constexpr const char* kOutcomeUnknown = "Outcome unknown";

// What a program's step answered: 0 done, U its outcome unknown, F failed.
char Outcome(const std::vector<kvxhost::RaisedError>& errors) {
    if (errors.empty()) return '0';
    for (const kvxhost::RaisedError& error : errors)
        if (error.text.find(kOutcomeUnknown) != std::string::npos ||
            error.text.find("Can not tell") != std::string::npos)
            return 'U';
    return 'F';
}

std::string Told(const std::vector<kvxhost::RaisedError>& errors) {
    std::string text;
    for (const kvxhost::RaisedError& error : errors) {
        std::string line = std::to_string(error.number) + " " + error.text;
        for (char& c : line)
            if (c == '\n' || c == '\t') c = ' ';
        text += (text.empty() ? "" : " | ") + line;
    }
    return text;
}

// One program: a process of its own, its login named by its application
// name. It works until the test asks it to pause (between steps, with no
// transaction of its own), then answers the test's questions: "c" checks
// that a transaction begins and commits, "g" goes on, "q" ends it. Each
// answer of a step goes to its log: kind, number, outcome, text.
class Program {
public:
    Program(int number, std::string logPath) : number_(number), logPath_(std::move(logPath)) {}

    [[noreturn]] void Run(int commands, int answers) {
        commands_ = commands;
        answers_ = answers;
        log_.open(logPath_);
        if (Lazy()) {
            // The driver reads its settings file from the current folder.
            const std::filesystem::path folder = logPath_ + ".folder";
            std::filesystem::create_directories(folder);
            std::ofstream(folder / "orvane.ini") << "[PGSQL]\nLazyOpenMode=YES\n";
            if (chdir(folder.c_str()) != 0) _exit(12);
        }
        const char* other = std::getenv("KVX_TEST_MODULE");
        kvxhost::Session s(other && *other ? other : KVX_PG_MODULE_PATH);
        s.Initialize();
        s.Login(std::string(kServer) + "//postgres", "postgres", std::getenv("PGPASSWORD"));
        if (s.LastError() != 0) Exit(s, 10);
        pk_ = s.Open(std::string("//") + kServer + "/postgres*public*rs_pk=2");
        nk_ = s.Open(std::string("//") + kServer + "/postgres*public*rs_nk=3");
        if (pk_ == 0 || nk_ == 0) Exit(s, 11);
        if (Lazy()) OpenSide(s);
        Answer("r");
        for (int64_t n = 1;; ++n) {
            switch (n % 4) {
                case 0: Save(s, "pk", pk_, n); break;
                case 1: Save(s, "nk", nk_, n); break;
                case 2: Statement(s, n); break;
                default: Transaction(s, n); break;
            }
            if (Waiting()) Pause(s);
        }
    }

private:
    int64_t Id(int64_t n) const { return static_cast<int64_t>(number_) * 100000000 + n; }

    // Programs 0, 1, 4 and 5 open their tables lazily (read at the first
    // use), and before each transaction open afresh a table they never use.
    bool Lazy() const { return number_ / 2 % 2 == 0; }
    void OpenSide(kvxhost::Session& s) {
        if (side_ != 0) s.Close(side_);
        side_ = s.Open(std::string("//") + kServer + "/postgres*public*rs_side=1");
    }

    void Note(const char* kind, int64_t n, const kvxhost::Session& s) {
        log_ << kind << '\t' << n << '\t' << Outcome(s.Errors()) << '\t' << Told(s.Errors()) << '\n';
    }
    // A new row (number_, n) or (Id(n), number_) put in the buffer and saved.
    static void PutAndSave(kvxhost::Session& s, int32_t handle, bool keyed, int64_t id, int number) {
        s.Clear(handle);
        if (s.Errors().empty()) {
            s.PutField(handle, 1, std::to_string(keyed ? id : number));
            s.PutField(handle, 2, std::to_string(keyed ? number : id));
        }
        if (s.Errors().empty()) s.Save(handle);
    }
    void Save(kvxhost::Session& s, const char* kind, int32_t handle, int64_t n) {
        s.ClearErrors();
        const bool keyed = kind[0] == 'p';
        PutAndSave(s, handle, keyed, keyed ? Id(n) : n, number_);
        Note(kind, n, s);
        Breathe(s);
    }
    void Statement(kvxhost::Session& s, int64_t n) {
        s.ClearErrors();
        s.CallDriver(0, 1, std::nullopt,
                     "insert into public.rs_log values (" + std::to_string(number_) + ", " + std::to_string(n) + ")");
        if (s.Errors().empty()) s.CallDriver(0, 3, std::nullopt, std::nullopt);
        Note("cd", n, s);
        Breathe(s);
    }
    // Begin, a keyed and a keyless save, commit; on any error the program
    // aborts and goes on. After a failed begin half the programs abort,
    // half take it as no transaction begun: both are right.
    void Transaction(kvxhost::Session& s, int64_t n) {
        if (Lazy()) OpenSide(s);
        s.ClearErrors();
        s.Begin();
        if (!s.Errors().empty()) {
            Note("tb", n, s);
            if (number_ % 2) s.Abort();
            Breathe(s);
            return;
        }
        PutAndSave(s, pk_, true, Id(n), number_);
        if (s.Errors().empty()) PutAndSave(s, nk_, false, n, number_);
        if (!s.Errors().empty()) {
            Note("ts", n, s);
            s.Abort();
            Breathe(s);
            return;
        }
        s.Commit();
        Note("tc", n, s);
        if (!s.Errors().empty()) s.Abort();
        Breathe(s);
    }
    // A failed step is not tried again at once: the server is away.
    static void Breathe(const kvxhost::Session& s) {
        if (!s.Errors().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }

    bool Waiting() const {
        pollfd ready{commands_, POLLIN, 0};
        return poll(&ready, 1, 0) > 0;
    }
    char Command() const {
        char command = 'q';
        if (read(commands_, &command, 1) != 1) return 'q';
        return command;
    }
    void Answer(const std::string& text) const {
        const std::string line = text + "\n";
        (void)!write(answers_, line.data(), line.size());
    }
    void Pause(kvxhost::Session& s) {
        log_.flush();
        for (char command = Command();; command = Command()) {
            if (command == 'p') {
                Answer("p");
            } else if (command == 'c') {
                s.ClearErrors();
                s.Begin();
                const std::string begun = Told(s.Errors());
                s.ClearErrors();
                s.Commit();
                const std::string committed = Told(s.Errors());
                Answer(begun.empty() && committed.empty() ? "ok" : "begin: " + begun + " commit: " + committed);
            } else if (command == 'g') {
                return;
            } else {
                Exit(s, 0);
            }
        }
    }
    [[noreturn]] void Exit(kvxhost::Session& s, int code) {
        log_.flush();
        if (code != 0) Answer("login or open failed (" + std::to_string(code) + "): " + s.LastErrorText());
        s.Logout("");
        _exit(code);
    }

    int number_;
    std::string logPath_;
    std::ofstream log_;
    int commands_ = -1, answers_ = -1;
    int32_t pk_ = 0, nk_ = 0, side_ = 0;
};

class ServerRestarts : public ::testing::Test {
protected:
    void SetUp() override {
        // A program that ended early must not end the test with it.
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(server_.Ok()) << server_.Log();
        root_ = std::filesystem::path(::testing::TempDir()) / kvx_test::UniqueName("kvx_v32_sr_");
        kvx_test::WriteSavedPort(root_, std::to_string(server_.Port()));
        env_.emplace_back("KVX_REGISTRY_ROOT", root_.c_str());
        env_.emplace_back("PGHOST", kServer);
        env_.emplace_back("PGPORT", std::to_string(server_.Port()).c_str());
        env_.emplace_back("PGUSER", "postgres");
        env_.emplace_back("PGDATABASE", "postgres");
        env_.emplace_back("PGPASSWORD", server_.Password().c_str());
        kvx_test::Admin admin;
        ASSERT_TRUE(admin.Ok()) << admin.Error();
        admin.Exec("create table public.rs_pk (id bigint primary key, prog int)");
        admin.Exec("create table public.rs_nk (prog int, n bigint, made timestamptz not null default now())");
        admin.Exec("create table public.rs_log (prog int, n bigint)");
        admin.Exec("create table public.rs_side (n int)");
    }
    void TearDown() override {
        for (Child& child : children_) {
            if (child.pid <= 0) continue;
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
        }
        signal(SIGPIPE, SIG_DFL);
        // The programs' logs stay for a look when the test failed.
        std::error_code ignored;
        if (HasFailure())
            std::cerr << "The programs' answers: " << root_.string() << "/program*.log\n";
        else
            std::filesystem::remove_all(root_, ignored);
    }

    struct Child {
        pid_t pid = 0;
        int commands = -1;
        FILE* answers = nullptr;
        std::string log;
    };

    void StartPrograms() {
        for (int k = 0; k < kPrograms; ++k) {
            int toChild[2], fromChild[2];
            ASSERT_EQ(pipe(toChild), 0);
            ASSERT_EQ(pipe(fromChild), 0);
            Child child;
            child.log = (root_ / ("program" + std::to_string(k) + ".log")).string();
            const std::string name = "kvx_v32_program" + std::to_string(k);
            std::fflush(nullptr);
            child.pid = fork();
            ASSERT_GE(child.pid, 0);
            if (child.pid == 0) {
                close(toChild[1]);
                close(fromChild[0]);
                setenv("PGAPPNAME", name.c_str(), 1);
                Program(k, child.log).Run(toChild[0], fromChild[1]);
            }
            close(toChild[0]);
            close(fromChild[1]);
            child.commands = toChild[1];
            child.answers = fdopen(fromChild[0], "r");
            children_.push_back(child);
        }
        for (Child& child : children_) ASSERT_EQ(Ask(child, 0), "r");
    }
    // Sends the command (none: 0) and reads the program's answer; a program
    // that answers nothing for a minute fails the test.
    static std::string Ask(Child& child, char command) {
        if (command) (void)!write(child.commands, &command, 1);
        pollfd ready{fileno(child.answers), POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0) return "<no answer>";
        char line[4096] = {};
        if (!std::fgets(line, sizeof line, child.answers)) return "<ended>";
        std::string text = line;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    void Tell(char command) {
        for (Child& child : children_) (void)!write(child.commands, &command, 1);
    }

    // Each program ends between steps; one that does not within a minute
    // is ended by the tear-down.
    void EndPrograms() {
        for (Child& child : children_) {
            (void)!write(child.commands, "pq", 2);
            Ask(child, 0);
            int status = 0;
            pid_t ended = 0;
            for (int i = 0; i < 6000 && (ended = waitpid(child.pid, &status, WNOHANG)) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(ended, child.pid) << "a program did not end";
            if (ended != child.pid) continue;
            child.pid = 0;
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }

    // With every program between steps: no session of theirs is inside a
    // transaction, and each begins and commits one.
    void CheckPrograms(int outage) {
        SCOPED_TRACE("after outage " + std::to_string(outage));
        for (Child& child : children_) EXPECT_EQ(Ask(child, 'p'), "p");
        kvx_test::Admin admin;
        ASSERT_TRUE(admin.Ok()) << admin.Error();
        EXPECT_EQ(admin.Value("select coalesce(string_agg(application_name || ': ' || state || ' ' || "
                              "left(query, 80), '; '), '') from pg_stat_activity where application_name like "
                              "'kvx_v32_program%' and state like '%in transaction%'"),
                  "");
        for (Child& child : children_) EXPECT_EQ(Ask(child, 'c'), "ok");
        Tell('g');
    }

    // Every answer of every program held against what the server keeps.
    void CheckAnswers() {
        kvx_test::Admin admin;
        ASSERT_TRUE(admin.Ok()) << admin.Error();
        std::map<std::string, int> kept;  // "table prog n" and how often
        const auto read = [&](const char* table, const std::string& sql) {
            const auto rows = admin.Rows(sql);
            ASSERT_TRUE(rows.has_value()) << sql;
            for (const kvx_test::Admin::Row& row : *rows) ++kept[std::string(table) + " " + *row[0] + " " + *row[1]];
        };
        read("pk", "select prog, id % 100000000 from public.rs_pk");
        read("nk", "select prog, n from public.rs_nk");
        read("log", "select prog, n from public.rs_log");
        int done = 0, failed = 0, unknown = 0, wrong = 0;
        for (size_t k = 0; k < children_.size(); ++k) {
            std::ifstream in(children_[k].log);
            std::string line;
            while (std::getline(in, line) && wrong < 20) {
                std::istringstream fields(line);
                std::string kind, n, outcome;
                std::getline(fields, kind, '\t');
                std::getline(fields, n, '\t');
                std::getline(fields, outcome, '\t');
                const std::string key = " " + std::to_string(k) + " " + n;
                // The tables where the step's work lands.
                std::vector<std::string> where;
                if (kind == "pk" || kind == "nk") where = {kind};
                if (kind == "cd") where = {"log"};
                if (kind == "ts" || kind == "tc") where = {"pk", "nk"};
                for (const std::string& table : where) {
                    const int times = kept.count(table + key) ? kept[table + key] : 0;
                    // A step of a transaction that failed is rolled back
                    // with it.
                    const bool ok = outcome == "0" && kind != "ts" ? times == 1
                                    : outcome == "U"               ? times <= 1
                                                                   : times == 0;
                    if (!ok) ++wrong;
                    EXPECT_TRUE(ok) << table << " kept " << times << " times for: " << line;
                }
                ++(outcome == "0" ? done : outcome == "U" ? unknown : failed);
            }
        }
        RecordProperty("done", done);
        RecordProperty("failed", failed);
        RecordProperty("unknown", unknown);
        EXPECT_GT(done, 0);
    }

    kvx_test::PrivateServer server_;
    std::filesystem::path root_;
    std::list<kvx_test::ScopedEnv> env_;
    std::vector<Child> children_;
};

// Fast restarts and stops of a second or two, in turn; the programs work
// before, through and after each.
TEST_F(ServerRestarts, NoProgramIsLeftInATransactionItDidNotBegin) {
    const char* asked = std::getenv("KVX_SERVER_RESTARTS");
    const int outages = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 8;
    StartPrograms();
    ASSERT_FALSE(HasFatalFailure());
    for (int outage = 1; outage <= outages && !HasFailure(); ++outage) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(server_.Stop()) << server_.Log();
        if (outage % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000 + 250 * (outage % 5)));
        ASSERT_TRUE(server_.Start()) << server_.Log();
        // The programs meet the server back.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        CheckPrograms(outage);
    }
    EndPrograms();
    CheckAnswers();
}

}  // namespace
