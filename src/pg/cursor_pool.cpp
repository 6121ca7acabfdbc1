/*
 * Keeps a login's server cursors in a deque ordered oldest to newest, bounded by a capacity, plus
 * one held cursor that its maker adds later. Lookups walk from the newest end and can move a hit
 * that has fallen far behind to the back. Eviction, shrinking and recycling therefore take from
 * the front. Every cursor the pool deletes goes through Discard, which clears the login's current
 * result set when it names that cursor and then closes it. The reset methods choose cursors by key
 * or lock state, reset them in place and ignore database errors.
 */
#include "pg/cursor_pool.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "pg/inherited_leftovers.h"
#include "pg/pg_cursor.h"
#include "runtime/errors.h"

namespace {

// The numbered result sets (18) and ad-hoc statements (19 and above) are
// not cursors of a table's finds and writes.
constexpr int32_t kFirstNonFileKind = kCursorResultSet;

// Builds the trace identity from the key's table, kind and index, with a separator before Index
// that differs per trace line. For example, table 5, kind 3, index 2 with ", " gives "File : 5,
// Cursor : 3, Index : 2"; snprintf cuts any text past 199 characters.
std::string IdText(const CPgCursor& cursor, const char* separator) {
    const CCursorKey& key = cursor.Key();
    char text[200];
    std::snprintf(text, sizeof text, "File : %" PRId32 ", Cursor : %d%sIndex : %" PRId32,
                  static_cast<int32_t>(key.tableNumber), key.kind, separator, static_cast<int32_t>(key.index));
    return text;
}

}  // namespace

CCursorPool::CCursorPool(CPgCursor** currentResultSet, CTracer* const* trace)
    : m_CurrentResultSet(currentResultSet), m_Trace(trace) {}

CCursorPool::~CCursorPool() { Clear(); }

void CCursorPool::Discard(std::shared_ptr<CPgCursor>& cursor) {
    if (!cursor) return;
    // The login's pointer is cleared before closing, so it never names a closed cursor; a pool
    // made without one skips this step.
    if (m_CurrentResultSet && *m_CurrentResultSet == cursor.get()) *m_CurrentResultSet = nullptr;
    // Closing releases the liveness handle, which holds the cursor's owner.
    cursor->Close();
    // Only the pool's reference is dropped; the object ends when no other shared owner remains.
    cursor.reset();
}

bool CCursorPool::SetCapacity(int32_t n) {
    // A rejected capacity leaves both the capacity and the cursors untouched.
    if (n < 1) return false;
    m_Capacity = n;
    while (Size() > n) {
        std::shared_ptr<CPgCursor> oldest = std::move(m_Cursors.front());
        m_Cursors.pop_front();
        // Only an evicted cursor that is not in use lowers the free tally, and the tally never
        // goes below zero here.
        if (!oldest->m_InUse && m_FreeCount > 0) --m_FreeCount;
        Discard(oldest);
    }
    return true;
}

void CCursorPool::Clear() {
    while (!m_Cursors.empty()) {
        std::shared_ptr<CPgCursor> cursor = std::move(m_Cursors.front());
        m_Cursors.pop_front();
        Discard(cursor);
    }
    // The held cursor, never yet added, is deleted as well, so Clear leaves nothing behind.
    Discard(m_Held);
    m_FreeCount = 0;
}

void CCursorPool::Abandon() {
    // Never freed (kept reachable): moving the deque takes only its own
    // pointers.
    auto* left = new std::deque<std::shared_ptr<CPgCursor>>(std::move(m_Cursors));
    // The held reference joins the kept deque even when it is empty.
    left->push_back(std::move(m_Held));
    KeepInheritedUnfreed(left);
    // The moved-from members are set to a known empty state before the pool is used again.
    m_Cursors = {};
    m_Held = nullptr;
    // The current result set may name an abandoned cursor, so it is cleared without closing
    // anything.
    if (m_CurrentResultSet) *m_CurrentResultSet = nullptr;
    m_FreeCount = 0;
}

void CCursorPool::AddCursor(std::shared_ptr<CPgCursor> cursor) {
    // A null cursor, or one already in the pool, is ignored, so adding twice never duplicates an
    // entry.
    if (!cursor || Contains(cursor.get())) return;
    // When the caller passes the held cursor, the hold is dropped because the deque now owns it.
    if (IsHeld(cursor.get())) m_Held.reset();
    // At capacity the oldest cursor is traced and discarded first, so the size after the push
    // never exceeds the capacity; for example, 150 cursors at capacity 150 stay at 150.
    if (Size() >= m_Capacity && !m_Cursors.empty()) {
        std::shared_ptr<CPgCursor> oldest = std::move(m_Cursors.front());
        m_Cursors.pop_front();
        const CCursorKey& key = oldest->Key();
        char line[320];
        // A cursor with a statement name is traced by that name, any other by its table, kind and
        // index.
        if (key.HasStatementName())
            std::snprintf(line, sizeof line, "CursorDeleted ID = %s, Database : %d", key.statementName, key.database);
        else
            std::snprintf(line, sizeof line, "CursorDeleted ID = %s, Database : %d", IdText(*oldest, ", ").c_str(),
                          key.database);
        WriteCursorTrace(Trace(), 0, line);
        Discard(oldest);
    }
    m_Cursors.push_back(std::move(cursor));
    // The key is read through the deque's entry because the argument has been moved into it.
    const CPgCursor& added = *m_Cursors.back();
    const CCursorKey& key = added.Key();
    char line[320];
    if (key.HasStatementName())
        std::snprintf(line, sizeof line, "CursorCreated ID = %s - Database : %d - NumCursors : %d", key.statementName,
                      key.database, Size());
    else
        std::snprintf(line, sizeof line, "CursorCreated ID = %s - Database : %d - NumCursors : %d",
                      IdText(added, " - ").c_str(), key.database, Size());
    WriteCursorTrace(Trace(), 0, line);
}

CPgCursor* CCursorPool::HoldNewCursor(std::shared_ptr<CPgCursor> cursor) {
    // A previously held cursor that was never added is closed here, so at most one cursor is held.
    Discard(m_Held);
    m_Held = std::move(cursor);
    return m_Held.get();
}

bool CCursorPool::AddHeldCursor(CPgCursor* cursor) {
    if (!IsHeld(cursor)) return false;
    AddCursor(std::move(m_Held));
    m_Held.reset();
    return true;
}

CPgCursor* CCursorPool::FindCursor(int32_t database, int32_t tableNumber, int32_t kind, int32_t index,
                                   int32_t parameterCount, int32_t rowLimit, bool forUpdate,
                                   const char* constraint, bool reorder) {
    // Walks from the newest end, so among several matching keys the most recent wins; newer counts
    // the cursors after the hit.
    for (size_t newer = 0; newer < m_Cursors.size(); ++newer) {
        size_t position = m_Cursors.size() - 1 - newer;
        CPgCursor* cursor = m_Cursors[position].get();
        if (!cursor->Key().Matches(database, tableNumber, kind, index, parameterCount, rowLimit, forUpdate,
                                   constraint))
            continue;
        // A cursor in regular use stays out of the oldest part of the queue,
        // which eviction and recycling take from.
        if (reorder && newer > kMoveAfter) {
            std::shared_ptr<CPgCursor> hit = std::move(m_Cursors[position]);
            m_Cursors.erase(m_Cursors.begin() + static_cast<std::ptrdiff_t>(position));
            m_Cursors.push_back(std::move(hit));
        }
        // The returned pointer stays valid after the move because only the shared_ptr changed
        // place, not the object.
        return cursor;
    }
    return nullptr;
}

CPgCursor* CCursorPool::RecycleCursor(int32_t database) {
    // Recycling happens only when the pool is exactly full; below capacity the caller can simply
    // add a new cursor.
    if (Size() != m_Capacity || m_Cursors.empty()) return nullptr;
    std::shared_ptr<CPgCursor> oldest = std::move(m_Cursors.front());
    m_Cursors.pop_front();
    // A cursor of another database cannot be reused, so it is deleted, which leaves the pool one
    // below capacity.
    if (oldest->Key().database != database) {
        Discard(oldest);
        return nullptr;
    }
    // Whatever pointed at it as a result set now sees it gone.
    if (m_CurrentResultSet && *m_CurrentResultSet == oldest.get()) *m_CurrentResultSet = nullptr;
    std::string line = "CursorRecycled ID = ";
    line += oldest->Key().HasStatementName() ? std::string(oldest->Key().statementName)
                                             : IdText(*oldest, ", ") + " ";
    WriteCursorTrace(Trace(), 0, line.c_str());
    CPgCursor* cursor = oldest.get();
    // The reused cursor stays in the pool at the newest end without being closed, and is then
    // unkeyed for the caller to key again.
    m_Cursors.push_back(std::move(oldest));
    cursor->Unkey();
    return cursor;
}

void CCursorPool::ResetWhere(const std::function<bool(const CPgCursor&)>& match, bool deallocate) {
    for (const std::shared_ptr<CPgCursor>& cursor : m_Cursors) {
        if (!match(*cursor)) continue;
        // Any exception other than CDBMSException still leaves the loop and reaches the caller.
        try {
            cursor->Reset(deallocate);
        } catch (const CDBMSException&) {
            // A cursor without a connection has nothing to drop on the server.
        }
    }
}

void CCursorPool::ResetFileCursors(int32_t tableNumber, bool deallocate) {
    ResetWhere(
        [tableNumber](const CPgCursor& cursor) {
            // Kinds from kFirstNonFileKind upward are spared; the cast compares against the key's
            // unsigned table number.
            return cursor.Key().tableNumber == static_cast<uint32_t>(tableNumber) &&
                   cursor.Key().kind < kFirstNonFileKind;
        },
        deallocate);
}

void CCursorPool::ResetLockingCursors(bool deallocate) {
    // A walk's block whose locks a commit let go already holds none: it
    // stays for the walk, whatever the later transaction ends in.
    ResetWhere([](const CPgCursor& cursor) { return cursor.Key().forUpdate != 0 && !cursor.m_LocksLetGo; },
               deallocate);
}

void CCursorPool::NoteCommit() {
    // Only cursors that hold a result are marked, and nothing in the pool clears the mark.
    for (const std::shared_ptr<CPgCursor>& cursor : m_Cursors)
        if (cursor->m_Result) cursor->m_CommittedSince = 1;
}

void CCursorPool::LetGoLockingCursors() {
    for (const std::shared_ptr<CPgCursor>& cursor : m_Cursors) {
        const CCursorKey& key = cursor->Key();
        if (key.forUpdate == 0) continue;
        // Treats as a block any find kind from kCursorFindLT through kCursorFindLast except
        // kCursorFindEQ, which relies on the kinds being numbered in that order.
        const bool block = key.kind >= kCursorFindLT && key.kind <= kCursorFindLast && key.kind != kCursorFindEQ;
        // A block keeps its rows only while it still has its liveness handle and a result;
        // otherwise it is reset like any other locking cursor.
        if (block && cursor->HasLiveness() && cursor->m_Result) {
            cursor->m_LocksLetGo = 1;
            continue;
        }
        try {
            // This reset never deallocates, unlike the other reset methods, which pass the
            // caller's flag on.
            cursor->Reset(false);
        } catch (const CDBMSException&) {
            // A cursor without a connection has nothing to drop on the server.
        }
    }
}

void CCursorPool::ResetKindCursors(int32_t tableNumber, int32_t kind, int32_t index, bool deallocate) {
    ResetWhere(
        [=](const CPgCursor& cursor) {
            const CCursorKey& key = cursor.Key();
            // A negative index matches every index of that kind; for example, -1 resets the kind's
            // cursors on all of the table's indexes.
            return key.tableNumber == static_cast<uint32_t>(tableNumber) && key.kind == kind &&
                   (index < 0 || key.index == static_cast<uint32_t>(index));
        },
        deallocate);
}

void CCursorPool::RemoveFileCursors(int32_t tableNumber) {
    // Unlike ResetFileCursors, this removes the table's cursors of every kind, result sets
    // included; erase returns the next entry, so none is skipped.
    for (auto it = m_Cursors.begin(); it != m_Cursors.end();) {
        if ((*it)->Key().tableNumber != static_cast<uint32_t>(tableNumber)) {
            ++it;
            continue;
        }
        std::shared_ptr<CPgCursor> cursor = std::move(*it);
        it = m_Cursors.erase(it);
        Discard(cursor);
    }
}

CPgCursor* CCursorPool::At(int32_t position) const {
    // Positions count from the oldest, so position 0 is the next cursor to be evicted.
    if (position < 0 || position >= Size()) return nullptr;
    return m_Cursors[static_cast<size_t>(position)].get();
}

bool CCursorPool::Contains(const CPgCursor* cursor) const {
    for (const std::shared_ptr<CPgCursor>& entry : m_Cursors)
        if (entry.get() == cursor) return true;
    return false;
}
