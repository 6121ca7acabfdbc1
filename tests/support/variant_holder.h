// A VARIANT that clears itself: what the embedded-SQL tests hand to the
// conversions and read back.
#pragma once
#include "kvx/automation/automation.h"

namespace kvx_test {

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

}  // namespace kvx_test
