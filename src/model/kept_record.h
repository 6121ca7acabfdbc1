// What a record is beyond its fields' values: the row it names (every
// index's keys as its finds and saves left them, the row's version, the key
// row its last save returned), where it was found, the find and the walk it
// came from, and the access layer's own part of that walk. A transaction
// keeps it with the fields' values when it begins (SaveFieldBuffers) and an
// abort gives it back whole with them (RestoreFieldBuffers): the record is
// then the row whose values it shows, for a save, a reread, a delete and the
// next step of a walk alike, never a row found inside the transaction.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/find_parameters.h"
#include "model/row_version.h"
#include "model/saved_key_row.h"

class CPgCursor;

// The access layer's part (CDBMS::KeepRecordPlace): kept and given back as
// it is, never looked into here.
class RecordPlace {
public:
    virtual ~RecordPlace() = default;
};

struct KeptRecord {
    bool held = false;
    // The file's record.
    int32_t recordState = 0;
    int32_t recordWasFound = 0;
    int32_t rowLoaded = 0;
    int32_t bufferChanged = 0;
    int32_t lastRecordOperation = 0;
    bool rowIdHeld = false;
    std::string rowId;
    // The table's record: its row and the find it came from.
    uint32_t tableRecordState = 0;
    std::vector<std::vector<std::pair<bool, std::string>>> keys;  // per index, per segment: null, text
    RowVersion version;
    SavedKeyRow savedKeys;
    bool keyNamedOneRow = false;
    uint64_t foundInSession = 0;
    uint64_t foundInTransaction = 0;
    FindParameters lastFind;
    FindParameters findBeforeRefresh;
    bool foundInGroupStep = false;
    std::weak_ptr<CPgCursor> walk;
    std::shared_ptr<const RecordPlace> place;
};
