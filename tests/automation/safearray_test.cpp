// SAFEARRAY: bounds, element copies, lock counts, destruction of what the
// elements own.
#include <gtest/gtest.h>

#include "test_support.h"
#include "toy.h"

namespace {

using namespace automation_test;

// Elements are copied in on put and copied out on get, so the caller's text and each fetched text
// are freed separately. Destroy frees the stored copies.
TEST(SafeArray, VectorOfTextsCopiesInAndOutAndFreesOnDestroy) {
    // The arguments are lower bound then count, so (1, 3) gives indexes 1 through 3.
    SAFEARRAY* psa = SafeArrayCreateVector(VT_BSTR, 1, 3);
    ASSERT_NE(psa, nullptr);
    EXPECT_EQ(SafeArrayGetDim(psa), 1u);
    EXPECT_EQ(SafeArrayGetElemsize(psa), sizeof(BSTR));
    VARTYPE vt = 0;
    ASSERT_EQ(SafeArrayGetVartype(psa, &vt), S_OK);
    EXPECT_EQ(vt, VT_BSTR);
    EXPECT_TRUE(psa->fFeatures & FADF_BSTR);
    LONG lo = 0, hi = 0;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 3);

    BSTR mine = SysAllocString(u"two");
    LONG at = 2;
    ASSERT_EQ(SafeArrayPutElement(psa, &at, mine), S_OK);  // texts are passed as they are
    ASSERT_EQ(SafeArrayPutElement(psa, &at, mine), S_OK);  // replacing frees the old copy
    // The array stored its own copy, so freeing the original leaves element 2 intact.
    SysFreeString(mine);
    BSTR out = nullptr;
    ASSERT_EQ(SafeArrayGetElement(psa, &at, &out), S_OK);
    EXPECT_EQ(kvx::automation::View(out), u"two");
    SysFreeString(out);
    at = 4;
    // Index 4 is past the upper bound of 3.
    EXPECT_EQ(SafeArrayGetElement(psa, &at, &out), DISP_E_BADINDEX);
    // The vector has one dimension, so dimension 2 does not exist.
    EXPECT_EQ(SafeArrayGetLBound(psa, 2, &lo), DISP_E_BADINDEX);
    EXPECT_EQ(SafeArrayDestroy(psa), S_OK);  // ASan reports the text if it were kept
}

// AccessData and Lock each add one lock. Destroy and VariantClear refuse while any lock remains,
// and unlocking at zero reports E_UNEXPECTED.
TEST(SafeArray, LockedArrayIsNotDestroyed) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_UI1, 0, 4);
    void* data = nullptr;
    ASSERT_EQ(SafeArrayAccessData(psa, &data), S_OK);
    ASSERT_EQ(SafeArrayLock(psa), S_OK);
    EXPECT_EQ(psa->cLocks, 2u);
    EXPECT_EQ(data, psa->pvData);
    EXPECT_EQ(SafeArrayDestroy(psa), DISP_E_ARRAYISLOCKED);

    VARIANT holder;
    VariantInit(&holder);
    holder.vt = VT_ARRAY | VT_UI1;
    holder.parray = psa;
    EXPECT_EQ(VariantClear(&holder), DISP_E_ARRAYISLOCKED);  // and the VARIANT keeps it
    EXPECT_EQ(holder.parray, psa);

    EXPECT_EQ(SafeArrayUnlock(psa), S_OK);
    EXPECT_EQ(SafeArrayUnaccessData(psa), S_OK);
    // Unlock and UnaccessData have taken both locks away, so a third release finds the count at
    // zero.
    EXPECT_EQ(SafeArrayUnlock(psa), E_UNEXPECTED);
    // Only now, with the array unlocked, does clearing the VARIANT destroy it.
    EXPECT_EQ(VariantClear(&holder), S_OK);
}

TEST(SafeArray, TwoDimensionsKeepThePlatformsIndexOrder) {
    // SAFEARRAYBOUND is {count, lower bound}, so {3, 0} covers 0..2 and {4, 1} covers 1..4.
    SAFEARRAYBOUND bounds[] = {{3, 0}, {4, 1}};  // [0..2][1..4], left to right
    SAFEARRAY* psa = SafeArrayCreate(VT_I4, 2, bounds);
    ASSERT_NE(psa, nullptr);
    LONG lo = -1, hi = -1;
    SafeArrayGetLBound(psa, 1, &lo);
    SafeArrayGetUBound(psa, 1, &hi);
    EXPECT_EQ(lo, 0);
    EXPECT_EQ(hi, 2);
    SafeArrayGetLBound(psa, 2, &lo);
    SafeArrayGetUBound(psa, 2, &hi);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 4);
    EXPECT_EQ(psa->rgsabound[0].cElements, 4u);  // rightmost first
    // Index vectors give the rightmost dimension first as well.
    for (LONG i = 0; i < 3; ++i)
        for (LONG j = 1; j <= 4; ++j) {
            // Worked case: i = 1, j = 1 stores 11 at offset (1-0)*4 + (1-1) = 4, which is the
            // data[4] checked below.
            LONG index[] = {j, i};
            LONG value = i * 10 + j;
            ASSERT_EQ(SafeArrayPutElement(psa, index, &value), S_OK);
        }
    const LONG* data = static_cast<const LONG*>(psa->pvData);
    EXPECT_EQ(data[0], 1);   // [0][1]
    EXPECT_EQ(data[1], 2);   // [0][2]: the rightmost index varies fastest
    EXPECT_EQ(data[4], 11);  // [1][1]
    // The first entry is the rightmost dimension's index; 0 is below that dimension's lower bound
    // of 1.
    LONG outside[] = {0, 0};
    LONG value = 0;
    EXPECT_EQ(SafeArrayGetElement(psa, outside, &value), DISP_E_BADINDEX);
    SafeArrayDestroy(psa);
}

// Reference counts: 1 after Create, 2 once the array stores the dispatch, 3 after the deep copy,
// then back to 2 and 1 as each array is cleared.
TEST(SafeArray, VariantElementsReleaseTheirObjectsAndCopiesAreDeep) {
    ToyCounter* toy = ToyCounter::Create();
    SAFEARRAY* psa = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = static_cast<IToyCounter*>(toy);
    LONG at = 0;
    ASSERT_EQ(SafeArrayPutElement(psa, &at, &v), S_OK);
    VARIANT text = Text("t");
    at = 1;
    ASSERT_EQ(SafeArrayPutElement(psa, &at, &text), S_OK);
    // The array keeps its own copy of the text, so the local VARIANT is cleared right away.
    VariantClear(&text);
    EXPECT_EQ(toy->RefCount(), 2u);

    VARIANT arr;
    VariantInit(&arr);
    arr.vt = VT_ARRAY | VT_VARIANT;
    arr.parray = psa;
    VARIANT copy;
    VariantInit(&copy);
    ASSERT_EQ(VariantCopy(&copy, &arr), S_OK);
    EXPECT_NE(copy.parray, psa);
    EXPECT_EQ(toy->RefCount(), 3u);
    VariantClear(&arr);
    EXPECT_EQ(toy->RefCount(), 2u);
    VARIANT element;
    at = 1;
    ASSERT_EQ(SafeArrayGetElement(copy.parray, &at, &element), S_OK);
    EXPECT_EQ(Show(element), "BSTR:t");
    VariantClear(&element);
    VariantClear(&copy);
    EXPECT_EQ(toy->RefCount(), 1u);
    // Drops the reference from Create, the last one left.
    toy->Release();
}

// A VT_RECORD array and a zero dimension count are both refused, while a vector with no elements
// is allowed.
TEST(SafeArray, RefusesWhatItCannotHold) {
    SAFEARRAYBOUND bound{1, 0};
    EXPECT_EQ(SafeArrayCreate(VT_RECORD, 1, &bound), nullptr);
    EXPECT_EQ(SafeArrayCreate(VT_I4, 0, &bound), nullptr);
    SAFEARRAY* empty = SafeArrayCreateVector(VT_I4, 0, 0);
    ASSERT_NE(empty, nullptr);
    LONG hi = 0;
    SafeArrayGetUBound(empty, 1, &hi);
    // With count 0 and lower bound 0, the upper bound is the lower bound minus one: -1.
    EXPECT_EQ(hi, -1);
    SafeArrayDestroy(empty);
}

}  // namespace
