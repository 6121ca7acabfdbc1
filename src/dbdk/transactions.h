// The driver transaction: begin, commit and abort on every logged-in server,
// newest login first. Errors go to the runtime. Nothing happens while the
// scripting mode is on.
#pragma once

void BeginTransaction();
void CommitTransaction();
void RollBackTransaction();
