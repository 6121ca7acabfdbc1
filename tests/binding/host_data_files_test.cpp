// The test host's data files through the runtime's callback slots, as the
// driver reaches them: opening by name, finds along the record number and
// along a key, saves that insert, update or refuse a duplicate, the undo of
// an aborted transaction, and an index type changed in a structure edit.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/data_files.h"
#include "lib/host_number.h"
#include "lib/runtime.h"

namespace {

using namespace kvxhost;

class HostDataFiles : public ::testing::Test {
protected:
    void SetUp() override {
        DataFileBuilder b("vendor");
        b.Field("name", kFieldAscii, 10).Field("amount", kFieldNumeric, 6, 2).Index({{1, true}});
        b.Record({"beta", "2"}).Record({"Alpha", "1.5"}).Record({"gamma", "3"});
        rt_.dataFiles().Define(b);
        g_->FileOpen("DATAFLEX:Vendor", 0, &h_);
        ASSERT_EQ(rt_.LastError(), 0);
    }
    std::string Get(int32_t field) {
        char buffer[64] = {};
        int32_t n = g_->FieldGetString(h_, field, buffer, 0, sizeof buffer);
        return std::string(buffer, static_cast<size_t>(n));
    }
    void Put(int32_t field, const std::string& text) {
        g_->FieldPutString(h_, field, text.c_str(), 0, static_cast<int32_t>(text.size()), 0);
    }
    // Names along an index from a cleared buffer, by repeated GT finds.
    std::vector<std::string> Walk(int32_t index) {
        std::vector<std::string> names;
        g_->FileClear(h_);
        for (g_->RecordFind(h_, index, 4); rt_.LastError() == 0; g_->RecordFind(h_, index, 4)) names.push_back(Get(1));
        EXPECT_EQ(rt_.LastError(), kErrorFindPastEnd);
        rt_.ClearError();
        return names;
    }

    Runtime rt_;
    LoaderGlobals* g_ = Runtime::Table();
    int32_t h_ = 7;
};

TEST_F(HostDataFiles, FindsSavesAndUndoes) {
    EXPECT_EQ(Walk(0), (std::vector<std::string>{"beta", "Alpha", "gamma"}));
    EXPECT_EQ(Walk(1), (std::vector<std::string>{"Alpha", "beta", "gamma"}));  // the segment ignores case

    // Update the found record, insert a new one, refuse a duplicate key.
    g_->FileClear(h_);
    Put(1, "BETA");
    g_->RecordFind(h_, 1, 2);
    ASSERT_EQ(rt_.LastError(), 0);
    EXPECT_EQ(Get(0), "1");
    Put(2, "2.345");
    EXPECT_EQ(g_->AttributeGetNumeric(h_, 0, 0, 114), 1);  // DF_FILE_CHANGED
    g_->RecordSave(h_);
    g_->FileClear(h_);
    Put(1, "ALPHA");
    g_->RecordSave(h_);
    EXPECT_EQ(rt_.LastError(), kErrorDuplicateRecord);
    rt_.ClearError();

    g_->TransactionStart();
    g_->FileClear(h_);
    Put(1, "delta");
    g_->RecordSave(h_);
    EXPECT_EQ(Get(0), "4");
    g_->FileClear(h_);
    HostNumber three = NumberFromInteger(3);
    g_->FieldPutBCD(h_, 0, &three);
    g_->RecordFind(h_, 0, 2);
    Put(1, "omega");
    g_->RecordSave(h_);
    g_->TransactionAbort();
    const DataFileState state = rt_.dataFiles().State("vendor");
    EXPECT_EQ(state.records, (std::map<int32_t, std::vector<std::string>>{
                                 {1, {"beta", "2.34"}}, {2, {"Alpha", "1.5"}}, {3, {"gamma", "3"}}}));
}

TEST_F(HostDataFiles, IndexTypeChangesOnlyInAStructureEdit) {
    g_->AttributeSetNumeric(h_, 1, 0, 303, 1);
    EXPECT_EQ(g_->AttributeGetNumeric(h_, 1, 0, 303), 0);
    g_->StructureStart(&h_, "DATAFLEX");
    g_->AttributeSetNumeric(h_, 1, 0, 303, 1);
    g_->StructureEnd(h_, 0, 0, 0);
    EXPECT_EQ(g_->AttributeGetNumeric(h_, 1, 0, 303), 1);
    g_->FileSort(h_, "1 ", 8, nullptr);
    EXPECT_EQ(rt_.dataFiles().State("vendor").sortCount, 1);

    // Unknown names and drivers do not open; the handle stays free.
    int32_t other = 9;
    for (const char* name : {"nosuch", "DATAFLEX:nosuch", "OTHER:vendor"}) {
        g_->FileOpen(name, 0, &other);
        EXPECT_EQ(rt_.LastError(), kErrorFileNotFound) << name;
        EXPECT_FALSE(rt_.IsHandleInUse(other)) << name;
        rt_.ClearError();
    }
}

}  // namespace
