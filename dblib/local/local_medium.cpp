#include "local/local_medium.h"

namespace kdm::local {

TKdmLocalDatabase::TKdmLocalDatabase(const KdmGuid* aliasGuid) : TKdmDatabase(aliasGuid) {}
TKdmLocalDatabase::~TKdmLocalDatabase() = default;

void TKdmLocalDatabase::Shutdown() {
    TKdmDatabase::Shutdown();
}

int32_t TKdmLocalDatabase::DoConnect(int32_t, int32_t) {
    throw ECmdNotImplemented();
}
void TKdmLocalDatabase::DoDisconnect() {}
bool TKdmLocalDatabase::IsConnected() {
    return m_sessions != nullptr;
}
void TKdmLocalDatabase::FillDatabaseInfo(TKdmDatabaseInfoStruct*) {
    throw ECmdNotImplemented();
}
TKdmDataSet* TKdmLocalDatabase::NewDataSet() {
    throw ECmdNotImplemented();
}

TKdmLocalMedium::TKdmLocalMedium(const KdmGuid* aliasGuid) : TKdmLocalDatabase(aliasGuid) {}
TKdmLocalMedium::~TKdmLocalMedium() = default;
void TKdmLocalMedium::GetEngine(sql::TCBDatabaseEngine*) {
    throw ECmdNotImplemented();
}
void TKdmLocalMedium::PrepareMedium() {
    throw ECmdNotImplemented();
}
void TKdmLocalMedium::ReleaseMedium() {}
TKdmLocalRecordList* TKdmLocalMedium::ListByTableNo(uint32_t tableNo) {
    return tableNo < m_lists.size() ? m_lists[tableNo].get() : nullptr;
}
TKdmLocalRecordList* TKdmLocalMedium::ListByTableId(uint32_t tableId) {
    return tableId < kTableIndexSize ? m_store.index[tableId] : nullptr;
}
void TKdmLocalMedium::AddSource(int32_t) {
    throw ECmdNotImplemented();
}
void TKdmLocalMedium::FinishTableSetup() {
    throw ECmdNotImplemented();
}

} // namespace kdm::local
