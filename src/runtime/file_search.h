// Finding files by name: along the runtime's open path, the current folder
// and PATH (GetCompleteFileName), beside the driver first (FindDriverFile);
// and the folder of the table-definition files (LocalTdPath).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint16_t kFileFound = 0;
constexpr uint16_t kFileNotFound = 0xFFFF;

// The search's working paths hold at most this many characters.
constexpr size_t kSearchPathMax = 4095;

// mode 1: the runtime's open path (DF_OPEN_PATH, folders separated by ";");
// mode 2: the open path, the current folder, then PATH (split on ":"); any
// other mode searches nothing. Empty entries are skipped. Found: result is
// the folder with "/" and the name. Not found: "./" and the name (empty when
// that does not fit). A found path that does not fit resultSize counts as
// not found. name and result may be the same buffer.
uint16_t GetCompleteFileName(const char* name, char* result, size_t resultSize, int32_t mode);

// The driver's folder D and file name S without extension: D/S/name, D/name,
// the current folder, then GetCompleteFileName mode 2.
bool FindDriverFile(const char* name, char* result, size_t resultSize);
// The same search for a driver module at modulePath.
bool FindDriverFileBeside(const std::string& modulePath, const char* name, char* result,
                          size_t resultSize);

// The folder of the ".td" files, ending with "/"; null when none is set.
extern char* LocalTdPath;
// Sets LocalTdPath from a folder (trailing blanks removed, "/" added); null,
// empty or blank texts leave it unset.
void Local_TD_Path(const char* path);
// Releases LocalTdPath (de-initialisation).
void ReleaseLocalTdPath();
