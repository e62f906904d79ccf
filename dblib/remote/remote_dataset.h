// One statement run on a recorder: a server cursor, the field definitions
// of its SELECT answer and a cache of four rows, so that relative moves
// inside the last answer cost no request.
#pragma once

#include <cstdint>

#include "frame/dataset.h"
#include "frame/rows.h"
#include "platform/sync.h"

namespace kdm {

class TKdmRemoteDatabase;
class CCMD_Base_Fetch_Params;
class CCMD_Base_Fetch_Result;

inline constexpr int32_t kRemoteCacheRows = 4;
// Dataset options: bit 2 opens with mode 3, bit 3 fetches one row a request.
inline constexpr int32_t kOptionOpenMode3 = KDM_DATASET_OPEN_MODE_3;
inline constexpr int32_t kOptionSingleRow = KDM_DATASET_ONE_ROW_FETCHES;
// LocateKeys positions through LOCATEBOOKMARK with this mode.
inline constexpr int32_t kLocateKeysMode = 130;

class TKdmRemoteDataSet : public TKdmDataSet {
public:
    explicit TKdmRemoteDataSet(TKdmRemoteDatabase* database);
    ~TKdmRemoteDataSet() override;

    void StepWidthChanged() override;
    void GetBookmark(KdmBookmark* bookmark) override;
    void ClearRow() override;
    void Abort() override { m_abort.Set(); }
    void Execute() override;
    void Reexecute() override;
    void CloseCursor() override;
    void GetPosition(int64_t* recNo, int64_t* count) override;
    bool Fetch(int32_t mode, bool forward) override;
    bool LocateWhere(int32_t mode, const char* condition) override;
    bool Locate(int32_t kind, const void* data, int32_t rowCount) override;
    bool LocateKeys(const void* items, int32_t count) override;
    bool IsStatic() override { return false; }

private:
    // Sends a fetch-kind command after the bandwidth wait and counts its
    // answer; an abort cancels it and raises the abort error.
    void RunFetch(CCMD_Base_Fetch_Params& params, CCMD_Base_Fetch_Result& result);
    bool CurrentHasRecord() const;

    TKdmRemoteDatabase* m_remote;
    TKdmDBIRowList m_rows;
    platform::Event m_abort;
};

} // namespace kdm
