// A bounded, ordered set of server cursors, oldest first, owned by a login.
// The login keeps two: one for finds and statements, found again by their
// key, and one for the numbered result sets of the command interface.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

class CPgCursor;
class CTracer;

class CCursorPool {
public:
    static constexpr int32_t kDefaultCapacity = 150;
    // A hit with more newer cursors than this moves to the newest end.
    static constexpr size_t kMoveAfter = 10;

    // currentResultSet: the login's current result set, cleared whenever
    // the pool deletes the cursor it points at. trace: the login's trace.
    explicit CCursorPool(CPgCursor** currentResultSet = nullptr, CTracer* const* trace = nullptr);
    CCursorPool(const CCursorPool&) = delete;
    CCursorPool& operator=(const CCursorPool&) = delete;
    virtual ~CCursorPool();

    // False for n < 1 (nothing changes); otherwise deletes the oldest
    // cursors down to n.
    bool SetCapacity(int32_t n);
    int32_t Capacity() const { return m_Capacity; }
    int32_t Size() const { return static_cast<int32_t>(m_Cursors.size()); }
    void Clear();
    // Lets go of every cursor without closing or freeing any (a forked
    // child's, whose parent's other thread may have been changing them at
    // the fork): they stay, unused, for the rest of the process.
    void Abandon();

    // Appends a cursor at the newest end, deleting the oldest first when the
    // pool is full.
    void AddCursor(std::shared_ptr<CPgCursor> cursor);
    // Keeps a new cursor that its maker will add later (AddCursor with its
    // address); a cursor held before and not added is deleted.
    CPgCursor* HoldNewCursor(std::shared_ptr<CPgCursor> cursor);
    // Adds the held cursor; false (nothing changes) for any other cursor.
    bool AddHeldCursor(CPgCursor* cursor);
    bool IsHeld(const CPgCursor* cursor) const { return cursor && m_Held.get() == cursor; }

    // The newest cursor with this key; none when none matches. With reorder
    // a hit that has fallen far behind moves to the newest end.
    CPgCursor* FindCursor(int32_t database, int32_t tableNumber, int32_t kind, int32_t index,
                          int32_t parameterCount, int32_t rowLimit, bool forUpdate, const char* constraint,
                          bool reorder = true);
    // With the pool exactly full, the oldest cursor: reused unkeyed at the
    // newest end when it belongs to this database, else deleted. None
    // otherwise. A reused cursor is in the pool already.
    CPgCursor* RecycleCursor(int32_t database);

    // Resets (with the flag) the cursors of a table, numbered result sets and
    // ad-hoc statements excepted.
    void ResetFileCursors(int32_t tableNumber, bool deallocate);
    // Resets (with the flag) the cursors that read "for update" and still
    // hold their locks.
    void ResetLockingCursors(bool deallocate);
    // After a commit: the cursors that read "for update" are reset, but for
    // a walk's block a table's record came from (a find of LT to LAST but
    // EQ), whose rows stay for the walk, marked as no longer locked.
    void LetGoLockingCursors();
    // At a commit: the rows every cursor holds were read before it
    // (CPgCursor::m_CommittedSince).
    void NoteCommit();
    // Resets (with the flag) the table's cursors of one kind, of one index
    // when index >= 0.
    void ResetKindCursors(int32_t tableNumber, int32_t kind, int32_t index, bool deallocate);
    // Deletes every cursor of the table.
    void RemoveFileCursors(int32_t tableNumber);

    // The cursor at a position (0 the oldest); none outside the pool.
    CPgCursor* At(int32_t position) const;
    bool Contains(const CPgCursor* cursor) const;

    // Statement pool: entries allocated and freed again, ready to be handed out.
    int32_t m_FreeCount = 0;

private:
    // Closes the cursor and lets it go; the current result set is cleared
    // when it is this cursor.
    void Discard(std::shared_ptr<CPgCursor>& cursor);
    void ResetWhere(const std::function<bool(const CPgCursor&)>& match, bool deallocate);
    CTracer* Trace() const { return m_Trace ? *m_Trace : nullptr; }

    int32_t m_Capacity = kDefaultCapacity;
    std::deque<std::shared_ptr<CPgCursor>> m_Cursors;  // oldest first
    std::shared_ptr<CPgCursor> m_Held;
    CPgCursor** m_CurrentResultSet;
    CTracer* const* m_Trace;
};
