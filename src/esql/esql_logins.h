// What the flat embedded-SQL functions know of the driver's logins. The list
// of logins belongs to the login road above this layer, which hands in its
// implementation.
#pragma once
#include <cstdint>

class CDBMS;

struct ESqlLogin {
    const char* serverName = nullptr;
    CDBMS* dbms = nullptr;  // none: no login
    // Tells this login from any later one, also one whose objects happen to
    // reuse the same addresses.
    uint64_t serial = 0;
};

class IESqlLogins {
public:
    virtual ~IESqlLogins() = default;
    // The newest login (the head of the list); dbms none when there is none.
    virtual ESqlLogin Newest() = 0;
    // Whether that login is still in the list, unchanged.
    virtual bool IsLoggedIn(const ESqlLogin& login) = 0;
};

void SetESqlLogins(IESqlLogins* logins);
// The handed-in list, or none before the login road registered it.
IESqlLogins* GetESqlLogins();
