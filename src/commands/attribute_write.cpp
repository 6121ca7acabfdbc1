// DBDK_AttributeSetNumeric and DBDK_AttributeSetString, as far as they are
// built: the silent login and the driver set's cache path and application
// character format. Every other id takes the unsupported-attribute path,
// which the runtime sets some of on every start.
#include <string>

#include "commands/attribute_names.h"
#include "commands/attribute_read.h"
#include "dbdk/entry_frame.h"
#include "dbdk/export_alias.h"
#include "dbdk/server_login.h"
#include "kvx/driver_entries.h"
#include "model/attribute_sets.h"
#include "model/dbms.h"
#include "runtime/df_errors.h"
#include "runtime/host_calls.h"
#include "runtime/settings.h"
#include "runtime/trace.h"

namespace {

constexpr int32_t kSilentLogin = 1148;          // DF_DRIVER_SILENT_LOGIN
constexpr int32_t kCachePath = 1113;            // DF_DRIVER_CACHE_PATH
constexpr int32_t kApplicationFormat = 1117;    // DF_DRIVER_APPLICATION_CHARACTER_FORMAT

}  // namespace

extern "C" void DBDK_AttributeSetNumeric(int32_t handle, int32_t item, int32_t sub, int32_t id, int32_t value,
                                         int32_t structureEdit) {
    if (!EntryInitialize()) return;
    CommandTrace("set_attribute %s of %ld %ld %ld to %ld\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), static_cast<long>(value));
    EntryFrame frame("SetNumericAttribute", false);
    if (id != kSilentLogin) {
        ReportUnsupportedAttribute(id, true);
        return;
    }
    if (value != 0 && value != 1) {
        HostReportError(kHostErrorBadAttributeValue, nullptr);
        return;
    }
    g_DriverSettings.m_SuppressPopups = value == 1;
}

extern "C" void DBDK_AttributeSetString(int32_t handle, int32_t item, int32_t sub, int32_t id, const char* text,
                                        int32_t structureEdit) {
    if (!EntryInitialize()) return;
    CommandTrace("set_attribute %s of %ld %ld %ld to \"%s\"\n", AttributeName(id), static_cast<long>(handle),
                 static_cast<long>(item), static_cast<long>(sub), text ? text : "");
    EntryFrame frame("SetStringAttribute", false);
    if (id != kCachePath && id != kApplicationFormat) {
        ReportUnsupportedAttribute(id, true);
        return;
    }
    CServerLogin* login = FindServerLogin(CurrentServerName);
    CDriverAttributeSet* set = login && login->dbms ? login->dbms->GetDriverAttributeSet() : nullptr;
    if (!set) {
        HostReportError(kHostErrorNoAttributeSet, nullptr);
        return;
    }
    if (id == kCachePath)
        set->SetCachePath(text);
    else
        set->SetApplicationCharacterFormat(text);
}

KVX_PGSQL_ALIAS(AttributeSetNumeric);
KVX_PGSQL_ALIAS(AttributeSetString);
