// Fixture of the integration tests that drive the built module through the
// test host's Session, logged out at the end, beside a private registry and
// schema.
#pragma once
#include <memory>
#include <string>

#include "lib/session.h"
#include "support/private_schema_fixture.h"

namespace kvx_test {

class SessionSchemaTest : public PrivateSchemaTest {
protected:
    using PrivateSchemaTest::PrivateSchemaTest;

    void TearDown() override {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        PrivateSchemaTest::TearDown();
    }

    // A table of the schema whose RECNUM comes from its own sequence
    // (<table>_dfseq), with a unique index on it; columns follow RECNUM
    // (", name varchar(20), ...").
    void CreateRecnumTable(const std::string& table, const std::string& columns) {
        const std::string name = schema_ + "." + table;
        admin_.Exec("create sequence " + name + "_dfseq");
        admin_.Exec("create table " + name + " (\"RECNUM\" int8 not null default nextval('" + name + "_dfseq')" +
                    columns + ")");
        admin_.Exec("create unique index on " + name + " (\"RECNUM\")");
    }
    // The session on the built module, not logged in.
    void StartSession() { s_ = std::make_unique<kvxhost::Session>(KVX_PG_MODULE_PATH); }
    kvxhost::Session& s() { return *s_; }

    std::unique_ptr<kvxhost::Session> s_;
};

}  // namespace kvx_test
