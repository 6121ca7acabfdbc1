// The process-wide root object of the embedded-SQL interface. Each login
// attaches its API object after its database is open and detaches it at
// logout; embedded-SQL statements run on the attached one.
#pragma once
#include <atomic>

class CPgSqlApi;

class CESqlInterface {
public:
    CESqlInterface() = default;
    virtual ~CESqlInterface() = default;
    CESqlInterface(const CESqlInterface&) = delete;
    CESqlInterface& operator=(const CESqlInterface&) = delete;

    void AttachDatabase(CPgSqlApi* api) { m_Database.store(api); }
    void DetachDatabase() { m_Database.store(nullptr); }
    CPgSqlApi* AttachedDatabase() const { return m_Database.load(); }

private:
    std::atomic<CPgSqlApi*> m_Database{nullptr};
};

extern CESqlInterface g_ESqlInterface;
