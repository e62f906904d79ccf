// The test that a table's reader applies to each candidate record for the
// WITH criteria the optimiser handed to the table's link. Shared by every
// row provider, so that all of them filter alike.
#pragma once

#include <cstdint>
#include <vector>

#include "sql/link_lists.h"

namespace kdm::sql {

bool PassesEveryCriterion(const std::vector<CWithCrit>& criteria, const uint8_t* record,
                          uint32_t recordSize);

// True when the record (in the table's layout) passes every criterion.
// Inline: providers call it for every candidate record, mostly without
// criteria.
inline bool PassesCriteria(const std::vector<CWithCrit>& criteria, const uint8_t* record,
                           uint32_t recordSize) {
    return criteria.empty() || PassesEveryCriterion(criteria, record, recordSize);
}
// The same for one criterion.
bool PassesCriterion(const CWithCrit& criterion, const uint8_t* record, uint32_t recordSize);

} // namespace kdm::sql
