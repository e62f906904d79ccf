// Any bytes as one cluster directory. Byte 0 picks one of four source
// identifiers, the rest is the directory. Beyond "no crash, no access
// outside the directory", no list may gain more records than the directory
// has entries.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "media/kdm2_medium.h"
#include "schema/schema.h"
#include "support/directory_only_medium.h"

using namespace kdm;

namespace {

using test::TDirectoryOnlyMedium;

int64_t Records(TDirectoryOnlyMedium& m) {
    int64_t n = 0;
    m.ForEachIndexedList([&](local::TKdmLocalRecordList& list) {
        if (list.TableId() < sql::kIdDbeFields)
            n += list.RecordCount();
    });
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::PrepareOnce();
    if (size < 1 || size > (1u << 20))
        return 0;
    auto* m = new TDirectoryOnlyMedium;
    m->PrepareMedium();
    m->FinishTableSetup();
    KdmGuid source{};
    reinterpret_cast<uint8_t*>(&source)[0] = data[0] & 3;
    const int64_t before = Records(*m);
    m->AddRecords(data + 1, static_cast<uint32_t>(size - 1), source);
    fuzz::Check(Records(*m) - before <= int64_t((size - 1) / media::kEntryHeaderSize));
    fuzz::Check(m->SourceCount() == 1);
    m->ReleaseMedium();
    m->Release();
    return 0;
}
