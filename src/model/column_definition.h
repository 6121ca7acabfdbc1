// One server column of a table as the catalogue (or a ".td" file) describes it.
#pragma once
#include <cstdint>

class CColumnDefinition {
public:
    CColumnDefinition() = default;
    CColumnDefinition(const CColumnDefinition&) = default;
    CColumnDefinition& operator=(const CColumnDefinition&) = default;
    virtual ~CColumnDefinition() = default;

    char name[256] = {};
    char defaultText[255] = {};     // default expression, cut at the first "::"
    uint8_t hasDefault = 0;
    uint8_t autonumber = 0;         // no reader of this driver sets it
    int32_t fieldNumber = -1;       // DataFlex field mapped to the column
    int32_t baseColumn = -1;        // inverse-key column: the column it derives from
    uint32_t typeOid = 0;           // kPgCitext for citext
    // A column kept as text (kPgServerText): its type's own OID (a domain's
    // base type), by which its keys are compared; 0 where it is not known.
    uint32_t serverTypeOid = 0;
    uint32_t length = 0;            // declared length or precision
    uint32_t scale = 0;
    uint8_t nullable = 1;
    uint8_t hasSequenceDefault = 0; // sequence default, identity or record-number column
    // The attribute number while the catalogue is read (the position when read
    // from a ".td" file); from the first select list on, the place in it.
    int32_t resultIndex = 0;
    uint8_t isComputed = 0;
    // The server's name of the column's type where the driver's own type
    // names have none (types kept as text, times, macaddr) and of every
    // domain (its own name); empty otherwise.
    char typeName[256] = {};
};
