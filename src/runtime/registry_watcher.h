// The registry watcher: a thread that re-reads the trace settings whenever a
// value directly under the driver's registry key changes.
#pragma once

// Where the main trace's target came from. A registry change acts only on a
// trace the registry configured (or on none): a target from the environment
// or the INI file takes precedence over the registry and is left alone.
enum class TraceSettingsOrigin { None, Environment, Registry, IniFile };
void SetTraceSettingsOrigin(TraceSettingsOrigin origin);
TraceSettingsOrigin GetTraceSettingsOrigin();

// Re-reads the trace settings from the registry and applies them: a new
// target reopens the trace, an empty one closes it, a new level is traced.
void ReloadTraceSettings();

// Starts the watcher unless one was started and not stopped since (also when
// its thread could not be started: a later start does not try again).
void StartRegistryWatcher();
// Stops the watcher and joins its thread; returns at once. Must not be
// called while holding the trace lock.
void StopRegistryWatcher();
bool RegistryWatcherRunning();
