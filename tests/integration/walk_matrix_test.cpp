// Walks through tables of every kind of key, driven through the loaded
// module as DataFlex programs drive them, compared with what the server
// holds: each start (FIRST, LAST, EQ, GE, LE, GT, LT from a key), each place
// of the program's transaction, each action at a line (none, Reread, Save,
// Delete, Save then Abort), quiet or with another program changing lines
// meanwhile or the program's server session ended once mid-walk. Every line
// of the walk's stretch is reached once and none passed over (a line the
// walk deletes itself is reached once too), every save lands as the server
// says, and a refusal comes only where another program really changed the
// row or the session ended, and then with a text.
//
// The roads are drawn from a fixed seed; a failing road prints its number
// and its events. KVX_WALK_ROAD=<n> runs that road alone and prints its
// events.
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/session_schema_fixture.h"

namespace {

namespace fs = std::filesystem;
using kvxhost::FindMode;
using namespace kvx_test;

enum class Kind { kPrimaryKey, kUnique, kNullableUnique, kPlainIndex, kNoIndex, kSystemFile };
enum class Start { kFirst, kLast, kEq, kGe, kLe, kGt, kLt };
// Where the program's transactions stand: none; Begin, the step, the
// action, Commit; Begin, the action, the next step, Commit (the common
// idiom); around the whole walk; begun between two steps; ended between two
// steps.
enum class Place { kNone, kEachStep, kEachLine, kWhole, kBegunBetween, kEndedBetween };
enum class Action { kNone, kReread, kSave, kDelete, kSaveAbort };

const char* Name(Kind k) {
    const char* names[] = {"primary key", "not null unique", "nullable unique", "plain index", "no index", "system file"};
    return names[static_cast<int>(k)];
}
const char* Name(Start s) {
    const char* names[] = {"FIRST", "LAST", "EQ", "GE", "LE", "GT", "LT"};
    return names[static_cast<int>(s)];
}
const char* Name(Place p) {
    const char* names[] = {"no transaction", "around each step", "around each line and the next step",
                           "around the whole walk", "begun between two steps", "ended between two steps"};
    return names[static_cast<int>(p)];
}
const char* Name(Action a) {
    const char* names[] = {"none", "Reread", "Save", "Delete", "Save then Abort"};
    return names[static_cast<int>(a)];
}

constexpr uint32_t kSeed = 20261216;
constexpr int kFirstInserted = 100000;

// A road: the combination and what its draws made of it.
struct Road {
    int number = 0;
    Kind kind{};
    Start start{};
    Place place{};
    Action action{};
    bool other = false;  // another program changes lines meanwhile
    int lostAt = -1;     // the line after whose reach the session is ended
    bool lostBeforeAction = false;
    int key = 0;         // the start's key
    bool up = true;
    int width = 1;       // distinct keys in the walk's stretch
    int between = 1;     // the line after which a transaction begins or ends
};

// One line of a table: its key (0 for NULL), label and qty.
struct Line {
    int key = 0;
    int label = 0;
};

class WalkMatrix : public SessionSchemaTest {
protected:
    WalkMatrix() : SessionSchemaTest("kvx_walkm_", "kvx_walkm_s_") {}

    void SetUp() override {
        PrivateSchemaTest::SetUp();
        if (HasFatalFailure()) return;
        ints_ = root_ / "ints";
        fs::create_directories(ints_);
        role_ = UniqueName("kvx_walkm_app_");
        admin_.Exec("create role " + role_ + " login password 'pw_" + role_ + "'");
        admin_.Exec("grant usage on schema " + schema_ + " to " + role_);
    }
    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        admin_.Exec("drop owned by " + role_);
        admin_.Exec("drop role if exists " + role_);
        SessionSchemaTest::TearDown();
    }

    std::string T(Kind kind) const { return schema_ + ".w" + std::to_string(static_cast<int>(kind)); }

    // The table of a kind, its copy to restore it from, and its ".int":
    // fields 1 k (the key), 2 r (the line's label), 3 qty; index 1 on k but
    // for the system file (one row, no key). Rows are written in an order
    // other than their keys', so that the server's places do not follow them;
    // the copy keeps that order, and no autovacuum moves them.
    void MakeTable(Kind kind) {
        const std::string t = T(kind);
        const std::string columns[] = {"k int primary key", "k int not null", "k int", "k int not null", "k int not null",
                                       "k int"};
        admin_.Exec("create table " + t + " (" + columns[static_cast<int>(kind)] +
                    ", r int not null, qty int not null) with (autovacuum_enabled = off)");
        std::string rows;
        switch (kind) {
            case Kind::kPrimaryKey:
            case Kind::kUnique:
                rows = "select g * 10, g, 0 from generate_series(1, 200) g order by (g * 7919) % 211";
                break;
            case Kind::kNullableUnique:
                rows = "select case when g <= 12 then null else g * 10 end, g, 0 from generate_series(1, 200) g "
                       "order by (g * 7919) % 211";
                break;
            case Kind::kPlainIndex:
            case Kind::kNoIndex:
                // 100 keys, groups of 1 to 5 lines.
                rows = "select o * 10, row_number() over (), 0 from generate_series(1, 100) o, "
                       "generate_series(1, 1 + (o * 3) % 5) l order by (o * 7919 + l * 104729) % 1009";
                break;
            case Kind::kSystemFile:
                rows = "values (1000, 1, 0)";
                break;
        }
        admin_.Exec("insert into " + t + " " + rows);
        if (kind == Kind::kUnique || kind == Kind::kNullableUnique) admin_.Exec("create unique index on " + t + " (k)");
        if (kind == Kind::kPlainIndex) admin_.Exec("create index on " + t + " (k)");
        admin_.Exec("create table " + t + "_base as select *, ctid as place from " + t);
        admin_.Exec("analyze " + t);
        admin_.Exec("grant select, insert, update, delete on " + t + " to " + role_);
        std::ofstream out(ints_ / ("w" + std::to_string(static_cast<int>(kind)) + ".int"), std::ios::binary);
        out << "DRIVER_NAME KVX_PG\r\nSERVER_NAME " << host_ << "\r\nDB_NAME " << database_ << "\r\nSCHEMA_NAME "
            << schema_ << "\r\nPG_NAMESPACE " << schema_ << "\r\nTABLE_NAME w" << static_cast<int>(kind) << "\r\n";
        if (kind == Kind::kSystemFile) out << "SYSTEM_FILE YES\r\n";
        out << "NUMBER_DF_FIELDS 3\r\n";
        if (kind != Kind::kSystemFile)
            out << "\r\nFIELD_NUMBER 1\r\nFIELD_INDEX 1\r\n\r\nINDEX_NUMBER 1\r\nINDEX_NUMBER_SEGMENTS 1\r\n"
                   "INDEX_SEGMENT_FIELD 1\r\n";
    }
    // The table as it was made, its rows at the same places, whatever the
    // walk and the other program did: every road starts from the same
    // order of equal keys.
    void Restore(Kind kind) {
        const std::string t = T(kind);
        admin_.Exec("truncate " + t + "; insert into " + t + " select k, r, qty from " + t + "_base order by place");
    }
    // The program, logged in as the role of its own so that ending its
    // server sessions ends no other.
    void StartProgram() {
        StartSession();
        s().Login(host_ + "//" + database_, role_, "pw_" + role_);
        ASSERT_EQ(s().LastError(), 0) << s().LastErrorText();
        s().CallDriver(0, 93, schema_, std::nullopt, 1);
        s().CallDriver(0, 96, std::string("2"), std::nullopt, 1);
        s().runtime().SetOpenPath(ints_.string());
    }
    void EndSessions() {
        admin_.Value("select count(pg_terminate_backend(pid, 5000)) from pg_stat_activity where usename = '" + role_ +
                     "'");
    }
    int Int(int32_t h, int32_t k) { return std::atoi(s().GetField(h, k).c_str()); }

    // Runs the roads with the server alone (quiet) or the others.
    void RunRoads(bool quiet);
    // Runs a road; the text of its failures, empty when it held.
    std::string Walk(const Road& road, int32_t h, Admin& other, std::vector<std::string>& events);

    fs::path ints_;
    std::string role_;
};

// The lines of the table in the index's order (NULL keys first, the rows'
// places ordering equal keys): groups of equal keys.
std::vector<std::vector<Line>> Groups(Admin& admin, const std::string& table) {
    std::vector<std::vector<Line>> groups;
    const auto rows = admin.Rows("select coalesce(k, 0), r from " + table + " order by k nulls first, ctid");
    if (!rows) return groups;
    for (const auto& row : *rows) {
        const Line line{std::atoi(row[0]->c_str()), std::atoi(row[1]->c_str())};
        if (groups.empty() || groups.back().front().key != line.key) groups.emplace_back();
        groups.back().push_back(line);
    }
    return groups;
}

std::string WalkMatrix::Walk(const Road& road, int32_t h, Admin& other, std::vector<std::string>& events) {
    const std::string t = T(road.kind);
    const bool system = road.kind == Kind::kSystemFile;
    std::mt19937 rng(kSeed * 31u + static_cast<uint32_t>(road.number) * 2654435761u + 7u);
    const auto draw = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };

    // The stretch the walk covers, in its order, and what lies beyond it.
    std::vector<std::vector<Line>> groups = Groups(admin_, t);
    std::optional<size_t> first;  // in ascending order
    const int n = static_cast<int>(groups.size());
    const auto keyAt = [&](int i) { return groups[static_cast<size_t>(i)].front().key; };
    switch (road.start) {
        case Start::kFirst: first = 0; break;
        case Start::kLast: first = static_cast<size_t>(n - 1); break;
        default:
            for (int i = 0; i < n && !system; ++i) {
                const int k = keyAt(i);
                const bool fits = road.start == Start::kEq ? k == road.key
                                  : road.start == Start::kGe ? k >= road.key
                                  : road.start == Start::kGt ? k > road.key
                                  : road.start == Start::kLe ? k <= road.key
                                                             : k < road.key;
                if (!fits) continue;
                first = static_cast<size_t>(i);
                if (road.up) break;
            }
            if (system) first = 0;
    }
    std::vector<std::vector<Line>> stretch;
    std::optional<int> beyond;  // the key of the first line past the stretch
    if (first) {
        int i = static_cast<int>(*first);
        const int step = road.up ? 1 : -1;
        for (int w = 0; w < road.width && i >= 0 && i < n; ++w, i += step) {
            stretch.push_back(groups[static_cast<size_t>(i)]);
            if (!road.up) std::reverse(stretch.back().begin(), stretch.back().end());
        }
        if (i >= 0 && i < n) beyond = keyAt(i);
    }
    std::map<int, int> keyOf;  // label -> key
    std::set<int> stretchLabels;
    for (const auto& group : stretch)
        for (const Line& line : group) {
            keyOf[line.label] = line.key;
            stretchLabels.insert(line.label);
        }

    // The program's walk.
    std::vector<int> reached;                 // labels, in the walk's order
    std::set<int> changedByOther, deletedByOther, inserted;
    std::map<int, int> qty;                   // label -> the qty the server should hold
    std::set<int> deletedByWalk, uncertain;
    std::map<int, int> pendingQty;            // saved inside the open transaction
    std::set<int> pendingDeleted;
    for (int label : stretchLabels) qty[label] = 0;
    std::string failures;
    const auto fail = [&](const std::string& text) {
        events.push_back("FAILURE: " + text);
        failures += text + "\n";
    };
    bool inTransaction = false, abortAtEnd = false;
    // Where the walk stood at Begin: an Abort gives the record back as it
    // was then, and the walk goes on from there.
    size_t reachedAtBegin = 0;
    int labelAtBegin = 0;
    std::set<int> abortedOnce;
    bool lost = false, lostInTransaction = false, lostRecent = false, writtenBeforeLoss = false;
    int nextLabel = kFirstInserted + road.number * 100;

    const auto errorText = [&] {
        return std::to_string(s().LastError()) + " \"" + s().LastErrorText() + "\"";
    };
    // Whether a refusal at the record (label; 0 for none) is one the rules
    // allow: another program really changed its row (or, for a find, a row
    // of its key), or the session ended and the walk could not go on.
    const auto allowed = [&](int label, bool find) {
        if (s().LastErrorText().empty()) return false;
        if (lostInTransaction || lostRecent) return true;
        // A step after the session ended may find the walk's order gone
        // with it, also a few steps on (rows read before the loss).
        if (find && lost) return true;
        if (label && (changedByOther.count(label) || deletedByOther.count(label))) return true;
        if (find && label && keyOf.count(label))
            for (int changed : changedByOther)
                if (keyOf.count(changed) && keyOf[changed] == keyOf[label]) return true;
        // A locking find refuses to hand over a line another program
        // changed or deleted since the walk read it (the line ahead).
        if (find && inTransaction)
            for (const std::set<int>* others : {&changedByOther, &deletedByOther})
                for (int changed : *others)
                    if (!std::count(reached.begin(), reached.end(), changed)) return true;
        return false;
    };
    const auto begin = [&] {
        s().Begin();
        events.push_back("Begin");
        if (s().LastError() != 0) {
            if (!allowed(0, false)) fail("Begin refused: " + errorText());
            return;
        }
        inTransaction = true;
        reachedAtBegin = reached.size();
        labelAtBegin = reached.empty() ? 0 : reached.back();
    };
    const auto end = [&](bool commit, bool last = false) {
        if (!inTransaction) return;
        commit ? s().Commit() : s().Abort();
        events.push_back(commit ? "Commit" : "Abort");
        const bool done = s().LastError() == 0;
        if (!done) {
            events.push_back("  refused: " + errorText());
            if (!lostInTransaction) fail(std::string(commit ? "Commit" : "Abort") + " refused: " + errorText());
        }
        if (done && commit && lostInTransaction && writtenBeforeLoss)
            fail("Commit answered done though the session ended inside the transaction after it wrote");
        if (done && commit && !lostInTransaction) {
            for (const auto& [label, written] : pendingQty) qty[label] = written;
            for (int label : pendingDeleted) deletedByWalk.insert(label);
        } else if (lostInTransaction) {
            // The server rolled back what the transaction wrote before the
            // loss; what came after may have gone in on a new session.
            for (const auto& [label, written] : pendingQty) uncertain.insert(label);
            uncertain.insert(pendingDeleted.begin(), pendingDeleted.end());
        }
        pendingQty.clear();
        pendingDeleted.clear();
        const int held = Int(h, 2);
        events.push_back("  the record holds " + std::to_string(held));
        if (!last && (!commit || !done) && held == labelAtBegin && reached.size() > reachedAtBegin) {
            events.push_back("  the walk goes on from " + std::to_string(held));
            reached.resize(reachedAtBegin);
        }
        inTransaction = false;
        lostInTransaction = false;
        writtenBeforeLoss = false;
        abortAtEnd = false;
    };
    // The other program: changes a line of the stretch (the record's now and
    // then), deletes one or inserts one, never waiting for the walk's locks.
    const auto otherProgram = [&](int current) {
        std::vector<int> candidates;
        for (int label : stretchLabels)
            if (!deletedByOther.count(label) && !deletedByWalk.count(label)) candidates.push_back(label);
        for (int label : inserted)
            if (!deletedByOther.count(label)) candidates.push_back(label);
        const int what = draw(10);
        if (candidates.empty()) return;
        int target = candidates[static_cast<size_t>(draw(static_cast<int>(candidates.size())))];
        if (what < 3 && current) target = current;
        const std::string locked = "(select ctid from " + t + " where r = " + std::to_string(target) +
                                   " for update skip locked)";
        if (what < 6 || system) {
            const std::string done =
                other.Value("update " + t + " set qty = qty + 100 where ctid in " + locked + " returning r");
            events.push_back("other: update " + std::to_string(target) + (done.empty() ? " (locked, left)" : ""));
            if (!done.empty()) {
                changedByOther.insert(target);
                qty[target] += 100;
            }
        } else if (what < 8) {
            const std::string done = other.Value("delete from " + t + " where ctid in " + locked + " returning r");
            events.push_back("other: delete " + std::to_string(target) + (done.empty() ? " (locked, left)" : ""));
            if (!done.empty()) deletedByOther.insert(target);
        } else {
            // A key of the stretch (a new one between two of its keys where
            // keys are unique).
            const bool unique = road.kind == Kind::kPrimaryKey || road.kind == Kind::kUnique ||
                                road.kind == Kind::kNullableUnique;
            std::vector<int> keys;
            for (const auto& group : stretch) keys.push_back(group.front().key);
            if (keys.empty()) return;
            std::sort(keys.begin(), keys.end());
            int key;
            if (unique) {
                if (keys.size() < 2) return;
                const size_t at = static_cast<size_t>(draw(static_cast<int>(keys.size()) - 1));
                key = keys[at] + 1 + draw(keys[at + 1] - keys[at] - 1);
                for (const auto& [label, k] : keyOf)
                    if (k == key) return;
            } else {
                key = keys[static_cast<size_t>(draw(static_cast<int>(keys.size())))];
            }
            const int label = nextLabel++;
            const std::string k = key == 0 ? "null" : std::to_string(key);
            other.Exec("insert into " + t + " values (" + k + ", " + std::to_string(label) + ", 0)");
            events.push_back("other: insert " + std::to_string(label) + " key " + std::to_string(key));
            inserted.insert(label);
            keyOf[label] = key;
            qty[label] = 0;
        }
    };
    const auto endSession = [&] {
        if (lost) return;
        EndSessions();
        events.push_back("session ended");
        lost = true;
        lostRecent = true;
        if (inTransaction) lostInTransaction = true;
        writtenBeforeLoss = inTransaction && (!pendingQty.empty() || !pendingDeleted.empty());
    };
    // The action at the record (label); false when the program's
    // transaction was aborted on a refusal.
    const auto act = [&](int label) {
        if (road.action == Action::kNone) return;
        const bool own = road.action == Action::kSaveAbort && !inTransaction;
        if (own) begin();
        const auto refused = [&](const char* what) {
            events.push_back(std::string("  ") + what + " refused: " + errorText());
            if (!allowed(label, false)) fail(std::string(what) + " of " + std::to_string(label) + " refused: " + errorText());
            if (lost) uncertain.insert(label);
            if (inTransaction) end(false);
        };
        if (inTransaction || road.action == Action::kReread) {
            s().runtime().ClearError();
            s().calls().FileReread(h);
            events.push_back("Reread " + std::to_string(label) + " qty " + std::to_string(Int(h, 3)));
            if (s().LastError() != 0) return refused("Reread");
            if (Int(h, 2) != label) fail("Reread of " + std::to_string(label) + " read " + std::to_string(Int(h, 2)));
        }
        if (road.action == Action::kReread) return;
        if (road.action == Action::kDelete) {
            s().Delete(h);
            events.push_back("Delete " + std::to_string(label));
            if (s().LastError() != 0) return refused("Delete");
            if (inTransaction)
                pendingDeleted.insert(label);
            else
                deletedByWalk.insert(label);
            return;
        }
        const int read = Int(h, 3);
        s().PutField(h, 3, std::to_string(read + 1));
        s().Save(h);
        events.push_back("Save " + std::to_string(label) + " qty " + std::to_string(read + 1));
        if (s().LastError() != 0) return refused("Save");
        if (inTransaction)
            pendingQty[label] = read + 1;
        else
            qty[label] = read + 1;
        if (road.action == Action::kSaveAbort) {
            // Once a line: a program aborting the step that found the line
            // finds it again and goes on.
            if (own) {
                end(false);
            } else if (!abortedOnce.count(label)) {
                abortAtEnd = true;
                abortedOnce.insert(label);
            }
        }
    };

    // The start.
    s().Clear(h);
    if (!system && road.start != Start::kFirst && road.start != Start::kLast)
        s().PutField(h, 1, std::to_string(road.key));
    const FindMode startMode[] = {FindMode::FIRST, FindMode::LAST, FindMode::EQ, FindMode::GE,
                                  FindMode::LE,    FindMode::GT,   FindMode::LT};
    const FindMode next = road.up ? FindMode::GT : FindMode::LT;
    if (road.place == Place::kWhole || road.place == Place::kEndedBetween) begin();
    std::string refusedAt;
    bool finished = false;  // the walk met the line past its stretch, or the end
    const size_t limit = stretchLabels.size() + 8 + 40;
    for (int steps = 0; failures.empty() && steps <= static_cast<int>(limit); ++steps) {
        const int current = reached.empty() ? 0 : reached.back();
        const bool starting = reached.empty();
        if (road.place == Place::kEachStep) begin();
        if (!starting && road.place == Place::kEachLine) {
            begin();
            act(current);
        }
        s().Find(h, 1 - system, starting ? startMode[static_cast<int>(road.start)] : next);
        const uint16_t error = s().LastError();
        const std::string text = s().LastErrorText();
        if (error == 0) lostRecent = false;
        const int label = error == 0 ? Int(h, 2) : 0, key = error == 0 ? Int(h, 1) : 0;
        events.push_back(std::string(starting ? Name(road.start) : road.up ? "GT" : "LT") + " -> " +
                         (error ? "error " + std::to_string(error) + " \"" + text + "\""
                                : std::to_string(label) + " (key " + std::to_string(key) + ")"));
        // Past the stretch: the end, or the first line beyond it.
        // A GE with a key above every key finds the last row: a walk from
        // there has no line of its stretch to go through.
        const bool lastPastGe = error == 0 && starting && road.start == Start::kGe && !system && stretch.empty() &&
                                n > 0 && key < road.key && key == keyAt(n - 1);
        const bool pastEnd = error == (road.up ? 42 : 41) || (error == 25 && road.start == Start::kEq && starting) ||
                             lastPastGe;
        const bool beyondStretch =
            error == 0 && !system && !keyOf.count(label) && beyond && key == *beyond;
        if (pastEnd || beyondStretch) {
            if (pastEnd && beyond) fail("the walk ended at error " + std::to_string(error) + " before key " +
                                        std::to_string(*beyond));
            if (pastEnd && starting && !stretch.empty()) fail("the start found nothing");
            finished = true;
            if (road.place == Place::kEachStep || road.place == Place::kEachLine) end(!abortAtEnd, true);
            break;
        }
        if (error != 0) {
            refusedAt = std::to_string(current);
            if (!allowed(current, true)) fail("the find from " + std::to_string(current) + " refused: " + errorText());
            if (inTransaction) end(false);
            break;
        }
        if (!keyOf.count(label) || (!system && keyOf[label] != key)) {
            fail("the find answered " + std::to_string(label) + " (key " + std::to_string(key) +
                 "), no line of the stretch");
            break;
        }
        if (std::count(reached.begin(), reached.end(), label)) {
            fail("line " + std::to_string(label) + " reached again");
            break;
        }
        if (!reached.empty() && !system) {
            const int before = keyOf[reached.back()];
            if (road.up ? key < before : key > before) fail("key " + std::to_string(key) + " after " + std::to_string(before));
        }
        reached.push_back(label);
        if (road.place == Place::kEachLine && !starting) {
            end(!abortAtEnd);
            if (reached.empty() || reached.back() != label) continue;
        }
        if (road.lostAt == static_cast<int>(reached.size()) && road.lostBeforeAction) endSession();
        if (road.other && draw(3) == 0) otherProgram(label);
        if (road.place != Place::kEachLine) act(label);
        if (road.place == Place::kEachStep) end(!abortAtEnd);
        if (road.lostAt == static_cast<int>(reached.size()) && !road.lostBeforeAction) endSession();
        if (road.other && draw(4) == 0) otherProgram(0);
        if (static_cast<int>(reached.size()) == road.between) {
            if (road.place == Place::kBegunBetween) begin();
            if (road.place == Place::kEndedBetween) end(!abortAtEnd);
        }
    }
    end(!abortAtEnd, true);
    if (!finished && failures.empty() && refusedAt.empty()) fail("the walk did not end after " + std::to_string(reached.size()) + " lines");

    // Every line of the stretch reached once, up to where a refusal stopped
    // the walk; lines another program deleted or inserted at most once.
    std::set<int> met(reached.begin(), reached.end());
    size_t lastGroup = stretch.size();
    if (!finished && !reached.empty())
        for (size_t g = 0; g < stretch.size(); ++g)
            for (const Line& line : stretch[g])
                if (line.label == reached.back()) lastGroup = g;
    if (!finished && reached.empty()) lastGroup = 0;
    std::string missed;
    for (size_t g = 0; g < stretch.size() && g < lastGroup; ++g) {
        // EQ then LT: the lines of the start's key after the one found lie
        // behind the walk.
        if (g == 0 && road.start == Start::kEq && !road.up) continue;
        for (const Line& line : stretch[g])
            if (!met.count(line.label) && !deletedByOther.count(line.label)) missed += " " + std::to_string(line.label);
    }
    if (!missed.empty()) fail("lines passed over:" + missed);

    // What the server holds: every save of the walk that was committed, the
    // other program's changes, and no other.
    const auto rows = admin_.Rows("select r, qty from " + t);
    std::map<int, int> held;
    if (rows)
        for (const auto& row : *rows) held[std::atoi(row[0]->c_str())] = std::atoi(row[1]->c_str());
    for (const auto& [label, expected] : qty) {
        if (uncertain.count(label)) continue;
        const bool gone = deletedByWalk.count(label) || deletedByOther.count(label);
        if (gone != !held.count(label))
            fail("line " + std::to_string(label) + (gone ? " still there" : " gone"));
        else if (!gone && held[label] != expected)
            fail("line " + std::to_string(label) + " holds qty " + std::to_string(held[label]) + ", expected " +
                 std::to_string(expected));
    }
    return failures;
}

// The roads: every combination of kind, start, place and action walked
// quietly, and every second one again with what the seed draws (another
// program, the session ended once, or both).
std::vector<Road> Roads() {
    std::vector<Road> roads;
    const Start starts[] = {Start::kFirst, Start::kLast, Start::kEq, Start::kGe, Start::kLe, Start::kGt, Start::kLt};
    int combination = 0;
    for (int k = 0; k < 6; ++k)
        for (const Start start : starts)
            for (int p = 0; p < 6; ++p)
                for (int a = 0; a < 5; ++a, ++combination)
                    for (int variant = 0; variant < 1 + combination % 2; ++variant) {
                        Road road;
                        road.number = static_cast<int>(roads.size());
                        road.kind = static_cast<Kind>(k);
                        road.start = start;
                        road.place = static_cast<Place>(p);
                        road.action = static_cast<Action>(a);
                        // A system file has one row: the starts that find it
                        // from a cleared record.
                        if (road.kind == Kind::kSystemFile && start == Start::kEq) continue;
                        std::mt19937 rng(kSeed + static_cast<uint32_t>(road.number) * 7919u);
                        const auto draw = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
                        road.up = start == Start::kFirst || start == Start::kGe || start == Start::kGt ||
                                  (start == Start::kEq && draw(3) != 0);
                        const int keys = road.kind == Kind::kPlainIndex || road.kind == Kind::kNoIndex ? 100 : 200;
                        const int choice = draw(10);
                        road.key = choice < 5   ? 10 * (1 + draw(keys))
                                   : choice < 9 ? 10 * draw(keys + 1) + 5
                                                : (draw(2) ? 10 * keys + 5 : 5);
                        if (start == Start::kEq && choice >= 5 && choice < 9) road.key = 10 * (1 + draw(keys));
                        road.width = 1 + draw(4);
                        road.between = 1 + draw(road.width + 1);
                        if (variant == 1) {
                            const int what = draw(12);
                            road.other = what <= 6 || what == 8;
                            if (what == 7 || what == 8) {
                                road.lostAt = 1 + draw(road.width + 1);
                                road.lostBeforeAction = draw(2) == 0;
                            }
                        }
                        roads.push_back(road);
                    }
    return roads;
}

std::string Describe(const Road& road) {
    std::string text = "road " + std::to_string(road.number) + ": " + Name(road.kind) + ", " + Name(road.start);
    if (road.kind != Kind::kSystemFile && road.start != Start::kFirst && road.start != Start::kLast)
        text += " from key " + std::to_string(road.key);
    text += std::string(road.up ? " then GT" : " then LT") + ", " + std::to_string(road.width) + " keys, transaction " +
            Name(road.place);
    if (road.place == Place::kBegunBetween || road.place == Place::kEndedBetween)
        text += " (after line " + std::to_string(road.between) + ")";
    text += ", action " + std::string(Name(road.action));
    if (road.other) text += ", another program changing lines";
    if (road.lostAt > 0)
        text += ", session ended at line " + std::to_string(road.lostAt) +
                (road.lostBeforeAction ? " before the action" : " after the action");
    return text;
}

// The kind of a road's first failure, its numbers left out.
std::string FailureClass(const Road& road, const std::string& failures) {
    std::string first = failures.substr(0, failures.find('\n'));
    for (char& c : first)
        if (c >= '0' && c <= '9') c = '#';
    first.erase(std::unique(first.begin(), first.end(), [](char a, char b) { return a == '#' && b == '#'; }),
                first.end());
    return std::string(Name(road.kind)) + ": " + first;
}

// Roads with another program or a session ended that still fail on this
// version, each a fault known and open: printed, not failed, so that every
// other road guards what works now. The roads with the server alone have
// none: each must hold.
const std::set<int> kKnownFaults = {
#include "walk_matrix_known_faults.inc"
};

// A road with the server alone: no other program, no session ended.
bool Quiet(const Road& road) { return !road.other && road.lostAt < 0; }

// The roads with the server alone, every one of which must hold, run with
// the tests; each starts from the rows at the places they were made at.
TEST_F(WalkMatrix, EveryLineOnceWithTheServerAlone) { RunRoads(true); }

// The roads with another program or a session ended, with their known
// faults (none now), run with the tests too.
TEST_F(WalkMatrix, EveryLineOnceWhateverTheRoad) { RunRoads(false); }

void WalkMatrix::RunRoads(bool quiet) {
    const Kind kinds[] = {Kind::kPrimaryKey, Kind::kUnique,  Kind::kNullableUnique,
                          Kind::kPlainIndex, Kind::kNoIndex, Kind::kSystemFile};
    for (const Kind kind : kinds) MakeTable(kind);
    StartProgram();
    ASSERT_FALSE(HasFatalFailure());
    std::map<Kind, int32_t> handles;
    for (const Kind kind : kinds) {
        handles[kind] = s().Open("w" + std::to_string(static_cast<int>(kind)));
        ASSERT_NE(handles[kind], 0) << Name(kind) << ": " << s().LastErrorText();
    }
    Admin other;
    const char* only = std::getenv("KVX_WALK_ROAD");
    const std::vector<Road> roads = Roads();
    std::map<std::string, int> failing;  // by kind, start, place and action
    std::map<std::string, std::vector<int>> classes;  // by kind and the first failure, numbers left out
    int failed = 0, printed = 0, known = 0;
    std::vector<int> allFailed;
    for (const Road& road : roads) {
        // "n" replays road n; "m-n" walks roads m to n and shows road n (a
        // road may fail only after the ones before it moved the rows).
        const char* dash = only ? std::strchr(only, '-') : nullptr;
        const int last = only && *only ? std::atoi(dash ? dash + 1 : only) : 0;
        if (only && *only && (road.number > last || road.number < std::atoi(only))) continue;
        if (Quiet(road) != quiet) continue;
        std::vector<std::string> events;
        // Counted on its first walk: a road walked again would start from
        // what the first walk met.
        const std::string failures = Walk(road, handles[road.kind], other, events);
        Restore(road.kind);
        if (!failures.empty()) allFailed.push_back(road.number);
        if (!failures.empty() && !quiet && kKnownFaults.count(road.number)) {
            ++known;
            continue;
        }
        if (!failures.empty()) {
            ++failed;
            classes[FailureClass(road, failures)].push_back(road.number);
            ++failing[std::string(Name(road.kind)) + " | " + Name(road.start) + " | " + Name(road.place) + " | " +
                      Name(road.action) + (road.other ? " | other" : "") + (road.lostAt > 0 ? " | lost" : "")];
        }
        const bool shown = !failures.empty() && printed < 40 && classes[FailureClass(road, failures)].size() <= 2;
        if (shown) ++printed;
        if (shown || (only && *only && road.number == last)) {
            std::string text = Describe(road) + "\n";
            for (const std::string& event : events) text += "    " + event + "\n";
            if (failures.empty())
                std::cout << text;
            else
                ADD_FAILURE() << text;
        }
    }
    std::string list;
    for (int number : allFailed) list += std::to_string(number) + ",";
    std::cout << known << " roads failed as known faults; every failing road: " << list << "\n";
    if (failed) {
        std::string text = std::to_string(failed) + " of " + std::to_string(roads.size()) + " roads failed:\n";
        for (const auto& [what, count] : failing) text += "  " + std::to_string(count) + "  " + what + "\n";
        text += "by the first failure:\n";
        for (const auto& [what, numbers] : classes) {
            text += "  " + std::to_string(numbers.size()) + "  " + what + " (roads";
            for (size_t i = 0; i < numbers.size() && i < 12; ++i) text += " " + std::to_string(numbers[i]);
            text += numbers.size() > 12 ? " ...)\n" : ")\n";
        }
        ADD_FAILURE() << text;
    }
}

}  // namespace
