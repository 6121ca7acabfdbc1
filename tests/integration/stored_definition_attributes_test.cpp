// A definition served from the program's cache or from a ".td" file
// answers every field and index attribute as the catalogue answers it: the
// runtime finds by a field and follows relations through the field's main
// index (DF_FIELD_INDEX), so a 0 there sends it the wrong way.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/session.h"
#include "support/runtime_test_support.h"
#include "support/session_schema_fixture.h"

namespace {

using kvxhost::FindMode;
using runtime_test::TempDir;

class StoredDefinitionAttributes : public kvx_test::SessionSchemaTest {
protected:
    StoredDefinitionAttributes() : SessionSchemaTest("kvx_sda_", "kvx_sda_s_") {}

    void SetUp() override {
        char before[4096];
        ASSERT_NE(getcwd(before, sizeof before), nullptr);
        before_ = before;
        ASSERT_EQ(chdir(settings_.Path().c_str()), 0);
        PrivateSchemaTest::SetUp();
    }
    void TearDown() override {
        SessionSchemaTest::TearDown();
        if (!before_.empty()) {
            EXPECT_EQ(chdir(before_.c_str()), 0);
        }
    }

    // A program started in the TableDefinition mode given (the driver reads
    // its settings file, in the current folder, when it starts).
    void StartProgram(const std::string& mode) {
        if (s_) {
            s_->Logout("");
            s_.reset();
        }
        std::ofstream(settings_.File("orvane.ini")) << "[PGSQL]\nTableDefinition=" << mode << "\n";
        StartSession();
        LoginInSchema();
        s().runtime().SetOpenPath(data_.Path());
    }
    // The program logged out and in again, as the next program of the
    // workstation.
    void NextLogin() {
        s().Logout("");
        LoginInSchema();
    }

    // Every field and index attribute the runtime reads of a table's
    // structure, one line each.
    std::string Attributes(int32_t h) {
        std::ostringstream out;
        const int32_t fields = s().GetAttribute(111, h);
        const int32_t indexes = s().GetAttribute(110, h);
        out << "fields " << fields << " indexes " << indexes << " primary " << s().GetAttribute(135, h)
            << " record " << s().GetAttribute(124, h) << "\n";
        for (int32_t k = 1; k <= fields; ++k)
            out << "field " << k << " " << s().GetAttributeText(207, h, k) << " type " << s().GetAttribute(202, h, k)
                << " length " << s().GetAttribute(203, h, k) << " scale " << s().GetAttribute(204, h, k)
                << " related " << s().GetAttribute(205, h, k) << "." << s().GetAttribute(206, h, k) << " index "
                << s().GetAttribute(208, h, k) << " offset " << s().GetAttribute(209, h, k) << " native "
                << s().GetAttribute(212, h, k) << "/" << s().GetAttribute(224, h, k) << "\n";
        for (int32_t i = 1; i <= indexes; ++i) {
            const int32_t segments = s().GetAttribute(301, h, i);
            out << "index " << i << " segments " << segments << " key " << s().GetAttribute(305, h, i) << " unique "
                << s().GetAttribute(311, h, i) << " server " << s().GetAttribute(804, h, i) << ":";
            for (int32_t k = 1; k <= segments; ++k)
                out << " " << s().GetAttribute(403, h, i, k) << "/" << s().GetAttribute(402, h, i, k) << "/"
                    << s().GetAttribute(401, h, i, k);
            out << "\n";
        }
        if (s().LastError() != 0) out << "error " << s().LastError() << " " << s().LastErrorText() << "\n";
        return out.str();
    }

    // Open, a find, a reopen; then again after the next login. Stage name
    // to the attributes read there.
    std::map<std::string, std::string> Program(const std::string& intFile) {
        std::map<std::string, std::string> seen;
        for (const char* login : {"first", "next"}) {
            if (std::string(login) == "next") NextLogin();
            s().ClearErrors();
            int32_t h = s().Open(data_.File(intFile));
            EXPECT_NE(h, 0) << login << ": " << s().LastErrorText();
            if (h == 0) return seen;
            seen[std::string(login) + " open"] = Attributes(h);
            s().Clear(h);
            s().PutField(h, 1, "2");
            s().Find(h, 1, FindMode::EQ);
            EXPECT_EQ(s().LastError(), 0) << login << " find: " << s().LastErrorText();
            seen[std::string(login) + " find"] = Attributes(h);
            s().Close(h);
            h = s().Open(data_.File(intFile));
            EXPECT_NE(h, 0) << login << " reopen: " << s().LastErrorText();
            if (h == 0) return seen;
            seen[std::string(login) + " reopen"] = Attributes(h);
            s().Close(h);
        }
        return seen;
    }

    TempDir settings_, data_;
    std::string before_;
};

// Each ".int" shape, the catalogue road (IntFile) against the stored roads:
// the first program of the stored modes reads the catalogue and stores it,
// the next login and a later program are served from what was stored.
TEST_F(StoredDefinitionAttributes, StoredRoadsAnswerAsTheCatalogue) {
    const std::string apk = schema_ + ".apk";
    admin_.Exec("create table " + apk +
                " (id int primary key, name varchar(20) not null, city varchar(30), amount numeric(10,2))");
    admin_.Exec("create unique index apk_name on " + apk + " (name, id)");
    admin_.Exec("insert into " + apk + " values (1, 'one', 'x', 1.5), (2, 'two', 'y', 2.25)");
    const std::string head = "DRIVER_NAME KVX_PG\nSERVER_NAME " + host_ + "\nDB_NAME " + database_ +
                             "\nSCHEMA_NAME " + schema_ + "\nPG_NAMESPACE " + schema_ + "\nTABLE_NAME apk\n";
    // Each shape with the main indexes its key fields take from the
    // catalogue.
    struct Shape {
        const char* name;
        std::string text;
        std::vector<std::string> mainIndexes;
    };
    const std::vector<Shape> shapes = {
        {"only the table", head, {"field 1 id type 1 length 11 scale 0 related 0.0 index 1 "}},
        {"fields and indexes", head + "NUMBER_DF_FIELDS 4\n\nINDEX_NUMBER 1\nINDEX_NUMBER_SEGMENTS 1\n"
                                      "INDEX_SEGMENT_FIELD 1\n\nINDEX_NUMBER 2\nINDEX_NUMBER_SEGMENTS 2\n"
                                      "INDEX_SEGMENT_FIELD 2\nINDEX_SEGMENT_FIELD 1\n\n",
         {"field 1 id type 1 length 11 scale 0 related 0.0 index 1 ",
          "field 2 name type 0 length 20 scale 0 related 0.0 index 2 "}},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        const std::string intFile = std::string("apk_") + (shape.name[0] == 'o' ? "t" : "f") + ".int";
        std::ofstream(data_.File(intFile)) << shape.text;

        StartProgram("IntFile");
        const auto catalogue = Program(intFile);
        ASSERT_EQ(catalogue.size(), 6u);
        for (const std::string& main : shape.mainIndexes)
            EXPECT_NE(catalogue.at("first open").find(main), std::string::npos) << catalogue.at("first open");

        for (const char* mode : {"Cached", "TdFile"}) {
            for (const char* program : {"first program", "later program"}) {
                SCOPED_TRACE(std::string(mode) + ", " + program);
                StartProgram(mode);
                const auto stored = Program(intFile);
                for (const auto& [stage, attributes] : catalogue) {
                    const auto found = stored.find(stage);
                    ASSERT_NE(found, stored.end()) << stage;
                    EXPECT_EQ(found->second, attributes) << stage;
                }
            }
            std::filesystem::remove(data_.File(intFile.substr(0, intFile.size() - 4) + ".td"));
        }
    }
}

}  // namespace
