/*
 * Parses "DATABASE=...;SCHEMA=..." text with the local trim, split and upper-case helpers,
 * switches the driver-wide column-fetch cache setting, and reads the runtime's open path into a
 * heap buffer that grows until it fits. The helpers serve only the parser. The other two functions
 * share nothing but the driver settings and the host error state.
 */
#include "dbdk/table_services.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "dbdk/entry_frame.h"
#include "model/driver_file.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/text_helpers.h"
#include "runtime/trace.h"

namespace {

std::string_view Trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Empty parts are kept: "a;;b" gives "a", "", "b", and text without the separator, even empty
// text, gives one part.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::string Upper(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

}  // namespace

void ParseDatabaseSchemaText(const char* text, std::string* database, std::string* schema) {
    database->clear();
    schema->clear();
    std::string_view whole = text ? text : "";
    // Without any "=", neither name is looked for, so both stay empty.
    if (whole.find('=') == std::string_view::npos) return;
    for (std::string_view part : Split(whole, ';')) {
        std::vector<std::string_view> pair = Split(part, '=');
        // An empty part, or one like "DATABASE=a=b", does not split into exactly two pieces and is
        // skipped.
        if (pair.size() != 2) continue;
        std::string name = Upper(Trim(pair[0]));
        std::string_view value = Trim(pair[1]);
        // Each match overwrites, so with "SCHEMA=x;SCHEMA=y" the schema ends as "y".
        if (name == "DATABASE")
            database->assign(value);
        else if (name == "SCHEMA")
            schema->assign(value);
    }
}

void SetIcfEnabled(bool on) {
    g_DriverSettings.m_IcfEnabled = on;
    if (!IsTraceLevel(0) || !TraceIcf) return;
    if (on) {
        std::string text = " - CheckPointInterval: " + std::to_string(g_DriverSettings.m_IcfCheckPoint) +
                           " - ColumnLifeTime: " + std::to_string(g_DriverSettings.m_IcfColumnLife);
        TraceLine(0, "ICF --> Enabled", text.c_str());
    } else {
        TraceLine(0, "ICF --> Disabled!", "");
    }
}

char* GetHostOpenPath(int32_t* size) {
    int32_t bytes = 4096;
    void* buffer = nullptr;
    // Sizes are doubled before each try: 8192, 16384 and so on up to kHostOpenPathMax.
    do {
        // Reaching the limit here means the previous try already used a buffer of kHostOpenPathMax
        // bytes.
        if (bytes >= kHostOpenPathMax) {
            // The runtime keeps saying the path does not fit: no path is
            // that long, and doubling further would only exhaust memory.
            std::free(buffer);
            ClearDriverAndHostError();
            ReportDriverError(kHostErrorOutOfMemory, "The open path does not fit the largest buffer");
            return nullptr;
        }
        bytes *= 2;
        // Clearing the error first lets the loop test see only this call's error.
        ClearDriverAndHostError();
        std::free(buffer);
        if (!CheckedMalloc(&buffer, static_cast<uint64_t>(bytes))) return nullptr;
        static_cast<char*>(buffer)[0] = '\0';
        HostAttributeGetString(0, DF_OPEN_PATH, static_cast<char*>(buffer), bytes);
    } while (HostGetLastError() == kHostErrorTextDoesNotFit);
    // This is the buffer's capacity, not the path's length.
    if (size) *size = bytes;
    return static_cast<char*>(buffer);
}
