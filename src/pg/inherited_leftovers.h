// What a forked child takes over from its parent's session (cursors, result
// sets, a last result) and must neither use nor free: the parent's other
// threads may have been changing it at the fork. It is kept reachable until
// the child ends, so that a leak check does not take it for memory lost.
#pragma once

void KeepInheritedUnfreed(const void* object);
