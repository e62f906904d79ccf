#include "local/summaries.h"

#include <algorithm>

#include "sql/row_filter.h"
#include "schema/schema.h"

namespace kdm::local {

using sql::CWithCrit;
using sql::TCritValue;

namespace {

bool AtMost(int c) {
    return c == -1 || c == 0 || c == 2;
}
bool AtLeast(int c) {
    return c == 1 || c == 0 || c == 2;
}
bool Above(int c) {
    return c == 1 || c == 2;
}
bool Below(int c) {
    return c == -1 || c == 2;
}

// The criteria that [minimum, maximum] plus a hash test can rule out.
// cmp(which, value): minimum (0) or maximum (1) against a criterion value;
// bit(value): whether the value's hash bit is set.
template <class Cmp, class Bit>
bool RangeMayMatch(const CWithCrit& c, const Cmp& cmp, const Bit& bit) {
    auto equalPossible = [&](const TCritValue& v) {
        return AtMost(cmp(0, v)) && AtLeast(cmp(1, v)) && bit(v);
    };
    auto rangeMeets = [&](const TCritValue& lo, const TCritValue& hi, bool loOpen, bool hiOpen) {
        int maxVsLo = cmp(1, lo), minVsHi = cmp(0, hi);
        return (loOpen ? Above(maxVsLo) : AtLeast(maxVsLo)) &&
               (hiOpen ? Below(minVsHi) : AtMost(minVsHi));
    };
    switch (c.op) {
    case sql::coEqual:
        return equalPossible(c.current);
    case sql::coNotEqual:
        return !(cmp(0, c.current) == 0 && cmp(1, c.current) == 0);
    case sql::coGreaterEqual:
        return AtLeast(cmp(1, c.current));
    case sql::coGreater:
        return Above(cmp(1, c.current));
    case sql::coLessEqual:
        return AtMost(cmp(0, c.current));
    case sql::coLess:
        return Below(cmp(0, c.current));
    case sql::coIn:
        for (const sql::CInListVal& single : c.inValues)
            if (equalPossible(single.value))
                return true;
        for (const sql::CInListBound& range : c.inRanges)
            if (rangeMeets(range.lower, range.upper, false, false))
                return true;
        return false;
    default:
        if (c.op >= sql::coBetween && c.op < sql::coBetween + 8) {
            int bits = c.op - sql::coBetween;
            bool loOpen = (bits & 2) != 0, hiOpen = (bits & 1) != 0;
            if ((bits & 4) == 0)
                return rangeMeets(c.lower, c.upper, loOpen, hiOpen);
            // NOT BETWEEN fails everywhere only when [min, max] lies wholly inside.
            int minVsLo = cmp(0, c.lower), maxVsHi = cmp(1, c.upper);
            if (minVsLo == 2 || maxVsHi == 2)
                return true;
            bool inside =
                (loOpen ? minVsLo == 1 : minVsLo >= 0) && (hiOpen ? maxVsHi == -1 : maxVsHi <= 0);
            return !inside;
        }
        return true;
    }
}

// The presence part shared by every summary: true/false when decided,
// -1 when the values must be looked at.
int PresenceDecides(const CWithCrit& c, bool nullSeen, bool valueSeen) {
    if (c.op == sql::coIsNull)
        return nullSeen ? 1 : 0;
    if (!valueSeen)
        return 0;
    if (c.op == sql::coIsNotNull || c.op == sql::coNotIn)
        return 1;
    return -1;
}

int CompareText(const char* text, uint8_t length, const TCritValue& c, uint32_t strSize) {
    size_t n = std::min<size_t>(c.text.size(), strSize);
    size_t common = std::min<size_t>(n, length);
    int r = std::memcmp(text, c.text.data(), common);
    if (r != 0)
        return r < 0 ? -1 : 1;
    return length < n ? -1 : length > n ? 1 : 0;
}

} // namespace

bool KeyRangeMayMatch(const std::vector<CWithCrit>& criteria, int64_t low, int64_t high) {
    for (const CWithCrit& c : criteria) {
        if (c.field == nullptr || c.field->fieldNo != 0 || c.field->type != sql::kTypeHugeInt)
            continue;
        if (c.op == sql::coIsNull)
            return false; // stored records always have their key
        if (c.op == sql::coIsNotNull || c.op == sql::coNotIn)
            continue;
        bool possible = RangeMayMatch(
            c,
            [&](int which, const TCritValue& v) {
                return TSummaryTraits<TKdmInt64Field>::Compare(which == 0 ? low : high, v);
            },
            [](const TCritValue&) { return true; });
        if (!possible)
            return false;
    }
    return true;
}

bool ValuePasses(const CWithCrit& criterion, const uint8_t* storage, uint32_t storageSize) {
    const sql::CFieldDef* field = criterion.field;
    if (field == nullptr)
        return true;
    uint32_t size = sql::StorageSizeOrZero(field->type, field->strSize);
    uint8_t record[600];
    if (size == 0 || field->offset + size > sizeof record)
        return true;
    std::memset(record + field->offset, 0, size);
    std::memcpy(record + field->offset, storage, std::min(size, storageSize));
    // Only the criterion's own field is read: the rest need not be set.
    return sql::PassesCriterion(criterion, record, field->offset + size);
}

template <class F, int32_t N> bool THugeHashField<F, N>::MayMatch(const CWithCrit& c) const {
    int decided = PresenceDecides(c, nullSeen, valueSeen);
    if (decided >= 0)
        return decided == 1;
    if (!hashed)
        return ListedValuePasses(c);
    if (unordered)
        return true;
    return RangeMayMatch(
        c,
        [&](int which, const TCritValue& v) {
            return Traits::Compare(which == 0 ? minimum : maximum, v);
        },
        [&](const TCritValue& v) { return bits.Test(Traits::CritBit(v)); });
}

template struct THugeHashField<TKdmInt64Field, 17>;
template struct THugeHashField<TKdmInt32Field, 33>;
template struct THugeHashField<TKdmDateTimeField, 17>;
template struct THugeHashField<TKdmDoubleField, 17>;

bool TKdmByteSetSummary::MayMatch(const CWithCrit& c) const {
    int decided = PresenceDecides(c, nullSeen, valueSeen);
    if (decided >= 0)
        return decided == 1;
    uint8_t storage[2] = {kPresent, 0};
    for (int32_t b = bits.FirstSet(0, 255); b >= 0; b = b < 255 ? bits.FirstSet(b + 1, 255) : -1) {
        storage[1] = uint8_t(b);
        if (ValuePasses(c, storage, sizeof storage))
            return true;
    }
    return false;
}

void TKdmTextSummary::Fold(const char* text, uint8_t length) {
    uint8_t kept = std::min<uint8_t>(length, kKept);
    auto less = [](const char* a, uint8_t an, const char* b, uint8_t bn) {
        int r = std::memcmp(a, b, std::min(an, bn));
        return r != 0 ? r < 0 : an < bn;
    };
    if (!valueSeen || less(text, kept, minimum, minLength)) {
        std::memcpy(minimum, text, kept);
        minLength = kept;
    }
    if (!valueSeen || less(maximum, maxLength, text, kept)) {
        std::memcpy(maximum, text, kept);
        maxLength = kept;
    }
    valueSeen = true;
    bits.Set(length);
}

bool TKdmTextSummary::MayMatch(const CWithCrit& c, uint32_t strSize) const {
    int decided = PresenceDecides(c, nullSeen, valueSeen);
    if (decided >= 0)
        return decided == 1;
    // A kept text cut at 32 characters is only a bound, not the value.
    if (strSize > kKept)
        return true;
    return RangeMayMatch(
        c,
        [&](int which, const TCritValue& v) {
            return which == 0 ? CompareText(minimum, minLength, v, strSize)
                              : CompareText(maximum, maxLength, v, strSize);
        },
        [&](const TCritValue& v) {
            return bits.Test(int32_t(std::min<size_t>(v.text.size(), strSize)));
        });
}

void TKdmPictureHashRecord::Add(const TKdmPictureRecord& r) {
    picId.Add(r.PicID);
    refPicId.Add(r.RefPicID);
    eventId.Add(r.EventID);
    videoChId.Add(r.VideoChID);
    time.Add(r.PicTime);
    gmt.Add(r.PicGMT);
    timeStamp.Add(r.PicTimeStamp);
    compAlg.Add(r.PicCompAlg);
    signalType.Add(r.PicSignalType);
    videoType.Add(r.PicVideoType);
    topField.Add(r.PicTopField);
    logicalRing.Add(r.PicLogicalRing);
    archived.Add(r.PicArchived);
}

bool TKdmPictureHashRecord::MayMatch(const std::vector<CWithCrit>& criteria) const {
    for (const CWithCrit& c : criteria) {
        if (c.field == nullptr)
            continue;
        bool possible = true;
        switch (c.field->fieldNo) {
        case 0:
            possible = picId.MayMatch(c);
            break;
        case 1:
            possible = refPicId.MayMatch(c);
            break;
        case 2:
            possible = eventId.MayMatch(c);
            break;
        case 3:
            possible = videoChId.MayMatch(c);
            break;
        case 4:
            possible = time.MayMatch(c);
            break;
        case 5:
            possible = gmt.MayMatch(c);
            break;
        case 6:
            possible = timeStamp.MayMatch(c);
            break;
        case 7:
            possible = compAlg.MayMatch(c);
            break;
        case 8:
            possible = signalType.MayMatch(c);
            break;
        case 9:
            possible = videoType.MayMatch(c);
            break;
        case 10:
            possible = topField.MayMatch(c);
            break;
        case 11:
            possible = logicalRing.MayMatch(c);
            break;
        case 12:
            possible = archived.MayMatch(c);
            break;
        default:
            break;
        }
        if (!possible)
            return false;
    }
    return true;
}

void TKdmEventHashRecord::Add(const TKdmEventRecord& r) {
    eventId.Add(r.EventID);
    prevId.Add(r.EventPrevID);
    typeId.Add(r.EventTypeID);
    startTime.Add(r.EventStartTime);
    stopTime.Add(r.EventStopTime);
    prehistTime.Add(r.EventPrehistTime);
    startGmt.Add(r.EventStartGMT);
    stopGmt.Add(r.EventStopGMT);
    prehistGmt.Add(r.EventPrehistGMT);
    logicalRing.Add(r.EventLogicalRing);
    kind.Add(r.EventKind);
    param1.Add(r.EventParam1);
    param2.Add(r.EventParam2);
    param3.Add(r.EventParam3);
    param4.Add(r.EventParam4);
    double1.Add(r.EventDouble1);
    double2.Add(r.EventDouble2);
    time1.Add(r.EventTime1);
    time2.Add(r.EventTime2);
    text1.Add(r.EventText1);
    text2.Add(r.EventText2);
}

bool TKdmEventHashRecord::MayMatch(const std::vector<CWithCrit>& criteria) const {
    for (const CWithCrit& c : criteria) {
        if (c.field == nullptr)
            continue;
        bool possible = true;
        switch (c.field->fieldNo) {
        case 0:
            possible = eventId.MayMatch(c);
            break;
        case 1:
            possible = prevId.MayMatch(c);
            break;
        case 2:
            possible = typeId.MayMatch(c);
            break;
        case 3:
            possible = startTime.MayMatch(c);
            break;
        case 4:
            possible = stopTime.MayMatch(c);
            break;
        case 5:
            possible = prehistTime.MayMatch(c);
            break;
        case 6:
            possible = startGmt.MayMatch(c);
            break;
        case 7:
            possible = stopGmt.MayMatch(c);
            break;
        case 8:
            possible = prehistGmt.MayMatch(c);
            break;
        case 9:
            possible = logicalRing.MayMatch(c);
            break;
        case 10:
            possible = kind.MayMatch(c);
            break;
        case 11:
            possible = param1.MayMatch(c);
            break;
        case 12:
            possible = param2.MayMatch(c);
            break;
        case 13:
            possible = param3.MayMatch(c);
            break;
        case 14:
            possible = param4.MayMatch(c);
            break;
        case 15:
            possible = double1.MayMatch(c);
            break;
        case 16:
            possible = double2.MayMatch(c);
            break;
        case 17:
            possible = time1.MayMatch(c);
            break;
        case 18:
            possible = time2.MayMatch(c);
            break;
        case 19:
            possible = text1.MayMatch(c, c.field->strSize);
            break;
        case 20:
            possible = text2.MayMatch(c, c.field->strSize);
            break;
        default:
            break;
        }
        if (!possible)
            return false;
    }
    return true;
}

} // namespace kdm::local
