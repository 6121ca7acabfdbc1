// The process-wide root object of the embedded-SQL object model. Each login
// attaches its database object once its login succeeded and detaches it at
// logout (the driver's login road does both); commands run on the attached
// one and errors of the object model go into its error record.
#pragma once
#include <atomic>
#include <memory>

#include "kvx/automation/automation.h"

class CDBMS;
class CESqlCommand;

class CESqlInterface {
public:
    CESqlInterface() = default;
    virtual ~CESqlInterface() = default;
    CESqlInterface(const CESqlInterface&) = delete;
    CESqlInterface& operator=(const CESqlInterface&) = delete;

    // A new command sharing this root; the caller is its sole owner.
    virtual std::unique_ptr<CESqlCommand> CreateCommand() = 0;
    virtual void AttachDatabase(CDBMS* dbms) = 0;
    virtual void DetachDatabase() = 0;
    // Both do nothing while no login is attached.
    virtual void ClearError() = 0;
    // The text (null: "Unspecified error") as server error 25000; the
    // HRESULT only says that something failed. A failure that aborted the
    // server transaction of a driver transaction is noted as its lost work.
    virtual void SetError(HRESULT hr, const OLECHAR* text) = 0;
};

class CESqlPgInterface : public CESqlInterface, public std::enable_shared_from_this<CESqlPgInterface> {
public:
    std::unique_ptr<CESqlCommand> CreateCommand() override;
    void AttachDatabase(CDBMS* dbms) override { m_Database.store(dbms); }
    void DetachDatabase() override { m_Database.store(nullptr); }
    void ClearError() override;
    void SetError(HRESULT hr, const OLECHAR* text) override;

    CDBMS* AttachedDatabase() const { return m_Database.load(); }
    // The attached login as the PostgreSQL layer; _com_error E_FAIL "Not
    // logged in" when none is attached.
    CDBMS& RequireLogin() const;
    // Whether the attached login is inside a driver transaction; needs a login.
    bool IsInTransaction() const;

private:
    std::atomic<CDBMS*> m_Database{nullptr};
};

std::shared_ptr<CESqlPgInterface> MakeESqlInterface();

// Lives for the whole process: logins of every thread attach to it, and every
// object of the model keeps a copy.
extern std::shared_ptr<CESqlPgInterface> g_ESqlInterface;
