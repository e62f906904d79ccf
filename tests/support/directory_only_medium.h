// A KDM2 medium that reads nothing: AddRecords alone fills its lists, so a
// test or a fuzz target can load one cluster directory of its own bytes.
#pragma once

#include <cstdint>

#include "media/kdm2_medium.h"

namespace kdm::test {

class TDirectoryOnlyMedium : public media::TKdm2Medium {
public:
    TDirectoryOnlyMedium() : TKdm2Medium(nullptr) {}
    int32_t InternalLocalConnect() override { return 0; }
    bool IsMediumOpen() override { return true; }
    void CloseMedium() override {}
    void GetMediumId(KdmGuid* id) override { *id = KdmGuid{}; }
    int64_t GetMediumSize() override { return size; }
    const char* GetMediumName() override { return "directory"; }
    bool FetchBlob(local::TKdmLocalRecordList*, int64_t, uint32_t, void*) override { return false; }
    bool IsSequential() override { return false; }

    int64_t size = 0;

protected:
    bool ReadBlock(void*, uint32_t) override { return false; }
    void SkipBytes(int64_t) override {}
};

} // namespace kdm::test
