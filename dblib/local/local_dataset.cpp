#include "local/local_dataset.h"

#include "local/local_medium.h"

namespace kdm::local {

TKdmLocalDataSet::TKdmLocalDataSet(TKdmLocalDatabase* database)
    : TKdmDataSet(database), m_sessions(database->SessionManager()) {}
TKdmLocalDataSet::~TKdmLocalDataSet() = default;

void TKdmLocalDataSet::GetBookmark(KdmBookmark*) {
    throw ECmdNotImplemented();
}
void TKdmLocalDataSet::ClearRow() {
    m_row.ClearRow();
}
void TKdmLocalDataSet::Execute() {
    throw ECmdNotImplemented();
}
void TKdmLocalDataSet::Reexecute() {
    throw ECmdNotImplemented();
}
void TKdmLocalDataSet::CloseCursor() {
    throw ECmdNotImplemented();
}
void TKdmLocalDataSet::GetPosition(int64_t*, int64_t*) {
    throw ECmdNotImplemented();
}
bool TKdmLocalDataSet::Fetch(int32_t, bool) {
    throw ECmdNotImplemented();
}
bool TKdmLocalDataSet::LocateWhere(int32_t, const char*) {
    throw ECmdNotImplemented();
}
bool TKdmLocalDataSet::Locate(int32_t, const void*, int32_t) {
    throw ECmdNotImplemented();
}
bool TKdmLocalDataSet::LocateKeys(const void*, int32_t) {
    throw ECmdNotImplemented();
}

} // namespace kdm::local
