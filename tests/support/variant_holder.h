// A VARIANT that clears itself: what the embedded-SQL tests hand to the
// conversions and read back; and the text of what a call into the object
// model throws.
#pragma once
#include <exception>
#include <functional>
#include <string>

#include "kvx/automation/automation.h"

namespace kvx_test {

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// The description of the automation error (or the text of the exception)
// the work throws; "<nothing thrown>" when it throws nothing.
inline std::string Thrown(const std::function<void()>& work) {
    try {
        work();
    } catch (const _com_error& error) {
        return error.Description() ? kvx::automation::ToUtf8(error.Description())
                                   : "hr " + std::to_string(error.Error());
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

}  // namespace kvx_test
