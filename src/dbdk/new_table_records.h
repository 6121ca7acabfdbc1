// The records of tables a program is creating live in the runtime's file
// slot only, from their structure edit's start to its End, Abort or the
// handle's close. An edit the program leaves open (an End that failed,
// say) would keep its record past the driver's end: the driver's end frees
// those still held. Callers hold the entry lock.
#pragma once
#include <cstdint>

struct CDriverFile;

// The record of a new table's edit, now in the runtime's slot of handle.
void HoldNewTableRecord(int32_t handle, CDriverFile* record);
// The record leaves the slot, freed by the caller.
void ReleaseNewTableRecord(const CDriverFile* record);
// Frees the records the runtime's slots still hold and gives the slots back.
void FreeNewTableRecords();
