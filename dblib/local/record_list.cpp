#include "local/record_list.h"

#include "frame/exceptions.h"

namespace kdm::local {

TKdmLocalRecordList::TKdmLocalRecordList(TKdmLocalStore& store,
                                         const sql::TKdmStructTableDef& table, uint8_t tableId,
                                         const char* keyName, int32_t growthStep,
                                         uint32_t recordSize, int32_t blockRecords)
    : m_store(store), m_table(table), m_tableId(tableId), m_keyName(keyName),
      m_recordSize(recordSize), m_physicalSize(recordSize), m_translator(store, growthStep),
      m_block(new uint8_t[size_t(recordSize) * blockRecords + 16]()), m_blockRecords(blockRecords) {
}

TKdmLocalRecordList::~TKdmLocalRecordList() = default;

} // namespace kdm::local

namespace kdm::local {
bool TKdmLocalRecordList::AddRecord(const uint8_t*, uint32_t) {
    throw ECmdNotImplemented();
}
void TKdmLocalRecordList::AddTranslatedRecord(const uint8_t*, uint32_t, int32_t) {
    throw ECmdNotImplemented();
}
} // namespace kdm::local
