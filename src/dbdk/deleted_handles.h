// Runtime handles whose file a delete closed: the driver released the
// record, but the runtime still holds the handle and closes it as usual.
// That close ends what the delete began; it is no second close of the
// handle, so it raises nothing (a program that deleted its file and then
// closed it would otherwise hear of a file not open).
#pragma once
#include <cstdint>

void NoteDeletedHandle(int32_t handle);
// Whether the handle's file was deleted since it was last opened or closed;
// forgets it either way. Every caller holds the entry lock.
bool TakeDeletedHandle(int32_t handle);
