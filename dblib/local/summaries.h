// Block summaries of PICTURES and EVENTS: per field, what values the block's
// records hold, coarse enough to be small and exact enough to prove that no
// record of a block can pass a WITH criterion. A summary may only ever
// answer "impossible" when no value it describes passes; in doubt it says
// "possible". Summaries are trivially copyable: the block store keeps their
// byte images.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "local/bit_array.h"
#include "local/records.h"
#include "sql/link_lists.h"

namespace kdm::local {

// Ordering and hash bit of each summarised value kind.
template <class F> struct TSummaryTraits;

// Integers order as signed 64-bit values, date/times (milliseconds since
// midnight, then the day) as unsigned ones, exactly as the row filter
// compares them; the hash bit is 10 bits of the value from bit Shift on.
template <class T, int Shift> struct TOrderedSummaryTraits {
    using V = T;
    using Wide = std::conditional_t<std::is_signed_v<V>, int64_t, uint64_t>;
    static int Compare(V a, const sql::TCritValue& c) {
        const Wide x = Wide(a), w = Wide(c.intValue);
        return x < w ? -1 : x > w ? 1 : 0;
    }
    static int32_t Bit(V v) { return int32_t((uint64_t(v) >> Shift) & 1023); }
    static int32_t CritBit(const sql::TCritValue& c) { return Bit(V(c.intValue)); }
    static bool Unordered(V) { return false; }
};
template <> struct TSummaryTraits<TKdmInt64Field> : TOrderedSummaryTraits<int64_t, 0> {};
template <> struct TSummaryTraits<TKdmInt32Field> : TOrderedSummaryTraits<int32_t, 0> {};
// Bits 16 to 25 of the milliseconds since midnight.
template <> struct TSummaryTraits<TKdmDateTimeField> : TOrderedSummaryTraits<uint64_t, 16> {};
// The low 10 bits of the low half of the IEEE pattern.
template <> struct TSummaryTraits<TKdmDoubleField> {
    using V = double;
    static int Compare(V a, const sql::TCritValue& c) {
        if (a < c.floatValue)
            return -1;
        if (a > c.floatValue)
            return 1;
        return a == c.floatValue ? 0 : 2;
    }
    static int32_t Bit(V v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        return int32_t(uint32_t(bits) & 1023);
    }
    static int32_t CritBit(const sql::TCritValue& c) { return Bit(c.floatValue); }
    static bool Unordered(V v) { return v != v; }
};

// The criteria on the primary key (field 0) against the key range [low,
// high] of a block, known from the block directory without reading anything.
bool KeyRangeMayMatch(const std::vector<sql::CWithCrit>& criteria, int64_t low, int64_t high);

// Tests one criterion on one value through the rows' own filter, so that
// list-mode summaries and byte sets judge exactly as the records are judged.
bool ValuePasses(const sql::CWithCrit& criterion, const uint8_t* storage, uint32_t storageSize);

// Up to N distinct values listed; beyond that, minimum, maximum and one bit
// per hash of a value.
template <class F, int32_t N> struct THugeHashField {
    using Traits = TSummaryTraits<F>;
    using V = typename Traits::V;

    bool nullSeen = false;
    bool valueSeen = false;
    bool hashed = false;
    bool unordered = false; // a NaN was seen: no ordering claims
    int32_t count = 0;
    V values[N] = {};
    V minimum = {};
    V maximum = {};
    TStaticBitArray<1024> bits;

    void Add(const F& field) {
        if (!field.Present()) {
            nullSeen = true;
            return;
        }
        V v = field.Get();
        valueSeen = true;
        if (!hashed) {
            for (int32_t i = 0; i < count; ++i)
                if (std::memcmp(&values[i], &v, sizeof v) == 0)
                    return;
            if (count < N) {
                values[count++] = v;
                return;
            }
            hashed = true;
            minimum = maximum = values[0];
            for (int32_t i = 0; i < count; ++i)
                Fold(values[i]);
        }
        Fold(v);
    }

    bool MayMatch(const sql::CWithCrit& c) const;

private:
    void Fold(V v) {
        if (Traits::Unordered(v)) {
            unordered = true;
        } else {
            if (v < minimum || Traits::Unordered(minimum))
                minimum = v;
            if (v > maximum || Traits::Unordered(maximum))
                maximum = v;
        }
        bits.Set(Traits::Bit(v));
    }
    bool ListedValuePasses(const sql::CWithCrit& c) const {
        // The plain comparisons by the traits' order, which is the rows'.
        int32_t accept = 0; // bit r+1 for each accepted Compare result r in -1..2
        switch (c.op) {
        case sql::coEqual:
            accept = 0b0010;
            break;
        case sql::coNotEqual:
            accept = 0b1101;
            break;
        case sql::coLess:
            accept = 0b0001;
            break;
        case sql::coLessEqual:
            accept = 0b0011;
            break;
        case sql::coGreater:
            accept = 0b0100;
            break;
        case sql::coGreaterEqual:
            accept = 0b0110;
            break;
        default:
            break;
        }
        if (accept != 0) {
            for (int32_t i = 0; i < count; ++i)
                if ((accept >> (Traits::Compare(values[i], c.current) + 1)) & 1)
                    return true;
            return false;
        }
        uint8_t storage[1 + sizeof(V)];
        storage[0] = kPresent;
        for (int32_t i = 0; i < count; ++i) {
            std::memcpy(storage + 1, &values[i], sizeof(V));
            if (ValuePasses(c, storage, sizeof storage))
                return true;
        }
        return false;
    }
};

// One bit per byte value.
struct TKdmByteSetSummary {
    bool nullSeen = false;
    bool valueSeen = false;
    TStaticBitArray<256> bits;

    void Add(const TKdmByteField& field) {
        if (!field.Present()) {
            nullSeen = true;
            return;
        }
        valueSeen = true;
        bits.Set(field.value[0]);
    }
    bool MayMatch(const sql::CWithCrit& c) const;
};

// Minimum and maximum text (first 32 characters) and one bit per length.
struct TKdmTextSummary {
    static constexpr uint32_t kKept = 32;
    bool nullSeen = false;
    bool valueSeen = false;
    uint8_t minLength = 0;
    uint8_t maxLength = 0;
    char minimum[kKept] = {};
    char maximum[kKept] = {};
    TStaticBitArray<1024> bits;

    template <size_t S> void Add(const TKdmStringField<S>& field) {
        if (!field.Present()) {
            nullSeen = true;
            return;
        }
        uint8_t length = field.length > S ? uint8_t(S) : field.length;
        Fold(field.text, length);
    }
    // strSize: the field's string size, to which criteria texts are cut.
    bool MayMatch(const sql::CWithCrit& c, uint32_t strSize) const;

private:
    void Fold(const char* text, uint8_t length);
};

struct TKdmPictureHashRecord {
    THugeHashField<TKdmInt64Field, 17> picId, refPicId, eventId, videoChId, timeStamp;
    THugeHashField<TKdmDateTimeField, 17> time, gmt;
    THugeHashField<TKdmInt32Field, 33> compAlg;
    TKdmByteSetSummary signalType, videoType, topField, logicalRing, archived;

    void Add(const TKdmPictureRecord& r);
    bool MayMatch(const std::vector<sql::CWithCrit>& criteria) const;
};

struct TKdmEventHashRecord {
    THugeHashField<TKdmInt64Field, 17> eventId, prevId, typeId, param1, param2, param3, param4;
    THugeHashField<TKdmDateTimeField, 17> startTime, stopTime, prehistTime, startGmt, stopGmt,
        prehistGmt, time1, time2;
    TKdmByteSetSummary logicalRing;
    THugeHashField<TKdmInt32Field, 33> kind;
    THugeHashField<TKdmDoubleField, 17> double1, double2;
    TKdmTextSummary text1, text2;

    void Add(const TKdmEventRecord& r);
    bool MayMatch(const std::vector<sql::CWithCrit>& criteria) const;
};

} // namespace kdm::local
