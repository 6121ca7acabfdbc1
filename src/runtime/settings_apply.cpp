/*
 * Copies the values that the read functions left in g_ConfigSettings into g_DriverSettings, the
 * process-wide flags and the driver state. It also applies the owner, port and socket of the
 * active saved connection.
 */
#include <cstring>

#include "runtime/driver_state.h"
#include "runtime/settings.h"

void ApplySettings(const ActiveConnectionSettings& active) {
    const CConfigSettings& config = g_ConfigSettings;
    if (DriverState* state = GetDriverState()) state->tableDefinitionMode = config.TableDefinition;

    std::string owner = active.defaultOwner.substr(0, sizeof DefaultOwnerName - 1);
    // Trailing spaces are trimmed after the cut to 255 bytes. An all-blank owner becomes empty,
    // because npos + 1 wraps to 0.
    owner.erase(owner.find_last_not_of(' ') + 1);
    std::memcpy(DefaultOwnerName, owner.c_str(), owner.size() + 1);

    g_DriverSettings.m_Port = active.port;
    // An empty socket leaves any earlier m_UnixSocket in place.
    if (!active.unixPort.empty()) g_DriverSettings.m_UnixSocket = active.unixPort;

    UseRowCountFlag = config.UseRowCountInTransactions ? 1 : 0;
    ForceFieldsNotNullFlag = config.ForceFieldsNotNull ? 1 : 0;
    ForceNullByType[0] = config.ForceFieldsASCNull ? 1 : 0;
    ForceNullByType[1] = config.ForceFieldsBCDNull ? 1 : 0;
    ForceNullByType[2] = config.ForceFieldsDATNull ? 1 : 0;

    g_DriverSettings.m_IcfEnabled = config.IcfEnabled;
    g_DriverSettings.m_IcfCheckPoint = config.IcfCheckPoint;
    g_DriverSettings.m_IcfColumnLife = config.IcfColumnLife;

    g_DriverSettings.m_AutoReconnect = config.AutoReconnect;
    g_DriverSettings.m_SuppressPopups = config.SuppressPopups || config.ServiceMode;

    g_DriverSettings.m_ConnectionTimeout = config.ConnectionTimeout;
    g_DriverSettings.m_LazyOpenMode = config.LazyOpenMode;
    if (config.FixedFileRecordsUsedGiven)
        g_DriverSettings.m_FixedFileRecordsUsed = config.FixedFileRecordsUsed;
}
