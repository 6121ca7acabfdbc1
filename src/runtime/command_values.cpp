/*
 * Defines the shared command values with their fresh-start defaults, which ResetCommandValues
 * restores exactly.
 */
#include "runtime/command_values.h"

std::string EsqlServerName;
int32_t RestructureWarningShown = 0;
int32_t RecordCountState = -1;
int32_t TextExportFirstRecnum = 0;
int32_t TextExportLastRecnum = 0;

void ResetCommandValues() {
    EsqlServerName.clear();
    RestructureWarningShown = 0;
    RecordCountState = -1;
    TextExportFirstRecnum = 0;
    TextExportLastRecnum = 0;
}
