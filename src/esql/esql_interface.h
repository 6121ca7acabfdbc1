// The process-wide root object of the embedded-SQL interface. Each login
// attaches its database object once its login succeeded and detaches it at
// logout (the driver's login road does both); embedded-SQL statements run on
// the attached one.
#pragma once
#include <atomic>

class CDBMS;

class CESqlInterface {
public:
    CESqlInterface() = default;
    virtual ~CESqlInterface() = default;
    CESqlInterface(const CESqlInterface&) = delete;
    CESqlInterface& operator=(const CESqlInterface&) = delete;

    void AttachDatabase(CDBMS* dbms) { m_Database.store(dbms); }
    void DetachDatabase() { m_Database.store(nullptr); }
    CDBMS* AttachedDatabase() const { return m_Database.load(); }

private:
    std::atomic<CDBMS*> m_Database{nullptr};
};

extern CESqlInterface g_ESqlInterface;
