// PostgreSQL type mapping: the tables, and row-buffer layout from them.
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "model/table_definition.h"
#include "model/type_mapping.h"
#include "runtime/errors.h"

namespace {

// Each OID is checked against its DataFlex type, size class, SQL name, precision and scale. Only
// INT2, FLOAT4 and FLOAT8 carry a precision. An OID with no entry of its own, such as 1186 or 0,
// gives kDfUnset with the VARCHAR name and size class 1.
TEST(TypeMapping, PerTypeOid) {
    struct Case {
        uint32_t oid;
        uint32_t dataFlexType;
        int32_t sizeClass;
        const char* name;
        int32_t precision, scale;
    } cases[] = {
        {kPgBool, kDfAscii, 0, "BOOL", -1, 0},
        {kPgBytea, kDfBinary, 0, "BYTEA", -1, 0},
        {kPgChar, kDfAscii, 1, "CHAR", -1, 0},
        {kPgName, kDfAscii, 0, "NAME", -1, 0},
        {kPgInt8, kDfNumeric, 0, "INT8", -1, 0},
        {kPgInt2, kDfNumeric, 0, "INT2", 6, 0},
        {kPgInt4, kDfNumeric, 0, "INT4", -1, 0},
        {kPgRegproc, kDfAscii, 0, "REGPROC", -1, 0},
        {kPgText, kDfText, 0, "TEXT", -1, 0},
        {kPgOid, kDfBinary, 0, "OID", -1, 0},
        {kPgFloat4, kDfNumeric, 0, "FLOAT4", 12, 6},
        {kPgFloat8, kDfNumeric, 0, "FLOAT8", 22, 8},
        {kPgMoney, kDfAscii, 0, "MONEY", -1, 0},
        {kPgMacaddr, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgBpchar, kDfAscii, 1, "BPCHAR", -1, 0},
        {kPgVarchar, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgDate, kDfDate, 0, "DATE", -1, 0},
        {kPgTime, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgTimestamp, kDfDateTime, 0, "TIMESTAMP", -1, 0},
        {kPgTimestampTz, kDfDateTime, 0, "TIMESTAMP WITH TIME ZONE", -1, 0},
        {kPgTimeTz, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgBit, kDfBinary, 1, "BIT", -1, 0},
        {kPgVarbit, kDfBinary, 1, "VARBIT", -1, 0},
        {kPgNumeric, kDfNumeric, 2, "NUMERIC", -1, 0},
        {kPgRefcursor, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgRecord, kDfAscii, 1, "VARCHAR", -1, 0},
        {kPgUuid, kDfAscii, 0, "UUID", -1, 0},
        {kPgCitext, kDfText, 0, "citext", -1, 0},
        {1186, kDfUnset, 1, "VARCHAR", -1, 0},  // interval
        {0, kDfUnset, 1, "VARCHAR", -1, 0},
    };
    for (const Case& c : cases) {
        // The OID is attached to every failure inside the loop, so a failing row can be
        // identified.
        SCOPED_TRACE(c.oid);
        EXPECT_EQ(MapPgTypeToDataFlex(c.oid), c.dataFlexType);
        EXPECT_EQ(PgTypeSizeClass(c.oid), c.sizeClass);
        EXPECT_STREQ(PgTypeName(c.oid, nullptr), c.name);
        EXPECT_EQ(PgTypePrecision(c.oid), c.precision);
        EXPECT_EQ(PgTypeScale(c.oid), c.scale);
    }
    // The stored citext marker is the 32-bit form of -25.
    EXPECT_EQ(MapPgTypeToDataFlex(static_cast<uint32_t>(int32_t{-25})), static_cast<uint32_t>(kDfText));
}

// Maps DataFlex types 0 to 8 in order. Types 0, 3, 4 and 8 all map to VARCHAR.
TEST(TypeMapping, OidForDataFlexType) {
    const uint32_t expected[] = {kPgVarchar, kPgNumeric, kPgDate, kPgVarchar, kPgVarchar,
                                 kPgText,    kPgBytea,   kPgTimestamp, kPgVarchar};
    for (uint32_t type = 0; type < 9; ++type) EXPECT_EQ(PgTypeOidForDataFlex(type), expected[type]) << type;
}

// A null or empty schema gives plain "citext". Otherwise the schema is double-quoted with any
// embedded quotes doubled. For a 3000-character schema the result stays under 1024 characters and
// still ends in ".citext", so the schema is cut but the suffix is kept.
TEST(TypeMapping, CitextNameWithSchema) {
    EXPECT_STREQ(PgTypeName(kPgCitext, ""), "citext");
    EXPECT_STREQ(PgTypeName(kPgCitext, "ext"), "\"ext\".citext");
    // A schema name cannot close the quoted identifier early.
    EXPECT_STREQ(PgTypeName(kPgCitext, "a\"b"), "\"a\"\"b\".citext");
    std::string longSchema(3000, 's');
    std::string name = PgTypeName(kPgCitext, longSchema.c_str());
    EXPECT_LT(name.size(), 1024u);
    EXPECT_EQ(name.substr(name.size() - 8), "\".citext");
}

// Integer types give limits only when the digit count reaches their full width: 19 for INT8, 5 for
// INT2 and 10 for INT4; below that both limits are null. FLOAT4 and FLOAT8 give 6 and 15 nines
// even at 1 and 0 digits. NUMERIC and VARCHAR give no limits.
TEST(TypeMapping, MinAndMaxValues) {
    struct Case {
        uint32_t oid;
        int32_t digits;
        const char* smallest;  // null: none
        const char* largest;
    } cases[] = {
        {kPgInt8, 18, nullptr, nullptr},
        {kPgInt8, 19, "-9223372036854775808", "9223372036854775807"},
        {kPgInt2, 4, nullptr, nullptr},
        {kPgInt2, 5, "-32768", "32767"},
        {kPgInt4, 9, nullptr, nullptr},
        {kPgInt4, 10, "-2147483648", "2147483647"},
        {kPgInt4, 12, "-2147483648", "2147483647"},
        {kPgFloat4, 1, "-999999", "999999"},
        {kPgFloat8, 0, "-999999999999999", "999999999999999"},
        {kPgNumeric, 30, nullptr, nullptr},
        {kPgVarchar, 10, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.oid) + "/" + std::to_string(c.digits));
        const char* smallest = PgTypeMinValue(c.oid, c.digits);
        const char* largest = PgTypeMaxValue(c.oid, c.digits);
        if (c.smallest) {
            ASSERT_NE(smallest, nullptr);
            ASSERT_NE(largest, nullptr);
            EXPECT_STREQ(smallest, c.smallest);
            EXPECT_STREQ(largest, c.largest);
        } else {
            EXPECT_EQ(smallest, nullptr);
            EXPECT_EQ(largest, nullptr);
        }
    }
}

// Builds three columns: INT4 with length 10, VARCHAR with length 30 and DATE with length 4. The
// loaded flag decides whether a layout is allowed.
std::unique_ptr<CTableDefinition> Table(bool loaded) {
    auto table = std::make_unique<CTableDefinition>();
    const struct { const char* name; uint32_t oid, length; } columns[] = {
        {"id", kPgInt4, 10}, {"note", kPgVarchar, 30}, {"born", kPgDate, 4}};
    for (const auto& c : columns) {
        auto* column = new CColumnDefinition;
        std::strcpy(column->name, c.name);
        column->typeOid = c.oid;
        column->length = c.length;
        table->AddColumn(column);
    }
    table->loaded = loaded;
    return table;
}

// One entry per column holds its position, capacity, DataFlex type and the requested row count. A
// second layout returns false and keeps rows at 4, so a buffer is laid out only once. An unloaded
// table throws kind 3, code 34.
TEST(TypeMapping, LayOutRowBufferOnlyOnce) {
    auto table = Table(true);
    ASSERT_TRUE(LayOutRowBuffer(*table, 4));
    ASSERT_EQ(table->rowBuffer.Size(), 3u);
    EXPECT_EQ(table->rowBuffer.count, 3u);
    const int32_t slots[] = {13, 33, 42};
    const uint32_t types[] = {kDfNumeric, kDfAscii, kDfDate};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(table->rowBuffer[i].columnPosition, i);
        EXPECT_EQ(table->rowBuffer[i].capacity, slots[i]);
        EXPECT_EQ(table->rowBuffer[i].dataType, types[i]);
        EXPECT_EQ(table->rowBuffer[i].rows, 4u);
    }
    EXPECT_FALSE(LayOutRowBuffer(*table, 8));
    EXPECT_EQ(table->rowBuffer[0].rows, 4u);

    auto unloaded = Table(false);
    try {
        LayOutRowBuffer(*unloaded, 1);
        ADD_FAILURE() << "no exception";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.kind, 3u);
        EXPECT_EQ(error.code, 34);
    }
}

// With no sequence column the call throws kind 4, code 124. Once column 0 is set as the sequence,
// the two placeholder entries are replaced by one entry for that INT4 column, with parameter index
// -1, numeric type, capacity 13 (the same as the INT4 row-buffer slot) and one row.
TEST(TypeMapping, RecnumParameter) {
    auto table = Table(true);
    try {
        PrepareRecnumParameter(*table);
        ADD_FAILURE() << "no exception";
    } catch (const CDBMSException& error) {
        EXPECT_EQ(error.kind, 4u);
        EXPECT_EQ(error.code, 124);
        EXPECT_STREQ(error.description, "Sequence to handle auto-increment field is missing");
    }
    table->sequenceColumn = 0;
    // Two entries are added first, so the size check of 1 shows that the list is replaced rather
    // than appended to.
    table->columnParameterList.AppendFieldValue(CFieldValueBuffer());
    table->columnParameterList.AppendFieldValue(CFieldValueBuffer());
    PrepareRecnumParameter(*table);
    ASSERT_EQ(table->columnParameterList.Size(), 1u);
    const CFieldValueBuffer& entry = table->columnParameterList[0];
    EXPECT_EQ(entry.columnPosition, 0);
    EXPECT_EQ(entry.parameterIndex, -1);
    EXPECT_EQ(entry.typeOid, static_cast<uint32_t>(kPgInt4));
    EXPECT_EQ(entry.dataType, static_cast<uint32_t>(kDfNumeric));
    EXPECT_EQ(entry.capacity, 13);
    EXPECT_EQ(entry.rows, 1u);
}

}  // namespace
