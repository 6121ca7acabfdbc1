// The ground of the settings tests: a private registry, a temporary folder
// made the current one (where the INI file is looked for), and none of the
// developer's variables that the tests of every source read.
#pragma once
#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "runtime/settings.h"
#include "support/runtime_test_support.h"

namespace runtime_test {

class SettingsFolderTest : public ::testing::Test {
protected:
    // The driver's key in the private registry, made when missing.
    RegistryKey DriverKey() {
        RegistryKey key;
        EXPECT_EQ(RegistryKey::Create(RegHive::CurrentUser, DriverRegistryKey(), &key), RegStatus::Ok);
        return key;
    }
    void WriteIni(const std::string& text) {
        std::ofstream(IniPath(), std::ios::trunc) << text;
        chmod(IniPath().c_str(), 0644);  // whatever the umask: a world-writable INI file is not read
    }
    std::string IniPath() const { return dir_.Path() + "/orvane.ini"; }

    TempDir dir_;
    ScopedEnv root_{"KVX_REGISTRY_ROOT", (dir_.Path() + "/registry").c_str()};
    ScopedCurrentFolder cwd_{dir_.Path()};
    ScopedEnv commandTrace_{"TRACE_ON_CMD", nullptr};
    ScopedEnv tdPath_{"LOCAL_TD_PATH", nullptr};
};

}  // namespace runtime_test
