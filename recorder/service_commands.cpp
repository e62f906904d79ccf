#include "recorder/service_commands.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "recorder/recorder_database.h"
#include "remote/command_catalogue.h"
#include "sql/schema.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

constexpr uint32_t kRefused = 1;

bool Refuse(CKDMIIBuf& answer, const char* name, int rc) {
    answer.Reset();
    const std::string text =
        std::string(name) + ": malformed parameters (status " + std::to_string(rc) + ").";
    CCMD_Async_Result::WriteRefusal(answer, kRefused, rc, static_cast<int32_t>(kRefusalParameter),
                                    text.c_str());
    return true;
}

bool Write(CCMD_Custom_Result& result, CKDMIIBuf& answer) {
    answer.Reset();
    result.Write(answer);
    return true;
}

template <class Params> bool Read(Params& params, CKDMIIBuf& request, int* rc) {
    *rc = params.Read(request);
    return *rc == kStatusOk;
}

void Copy(char* area, size_t capacity, const std::string& text) {
    std::snprintf(area, capacity, "%s", text.c_str());
}

} // namespace

bool AnswerServiceCommand(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer,
                          const TServiceContext& context, std::string* note) {
    int rc = kStatusOk;
    switch (identity) {
    case kCmdEnableDummyPackets: {
        CCMD_EnableDummyPackets_Params params;
        if (!Read(params, request, &rc))
            return Refuse(answer, params.Name(), rc);
        *note = "DUMMY:" + std::to_string(params.Get<0>()) + ":" + std::to_string(params.Get<1>());
        CCMD_EnableDummyPackets_Result result;
        return Write(result, answer);
    }
    case kCmdPingPong: {
        CCMD_PingPong_Params params;
        if (!Read(params, request, &rc))
            return Refuse(answer, params.Name(), rc);
        CCMD_PingPong_Result result(std::move(params.Get<0>()));
        return Write(result, answer);
    }
    case kCmdGetDateTime: {
        CCMD_GetDateTime_Params params;
        if (!Read(params, request, &rc))
            return Refuse(answer, params.Name(), rc);
        const platform::ClockDateTime local = platform::NowLocal();
        const platform::ClockDateTime utc = platform::NowUtc();
        CCMD_GetDateTime_Result result(TNativeDateTime{local.milliseconds, local.day},
                                       TNativeDateTime{utc.milliseconds, utc.day});
        return Write(result, answer);
    }
    case kCmdGetServerInfo: {
        CCMD_GetServerInfo_SQL_Params params;
        if (!Read(params, request, &rc))
            return Refuse(answer, params.Name(), rc);
        CCMD_GetServerInfo_SQL_Result result;
        Copy(result.record.text1, sizeof result.record.text1, "kdmrecorder");
        Copy(result.record.text2, sizeof result.record.text2, "3.1");
        Copy(result.record.text3, sizeof result.record.text3, context.address);
        return Write(result, answer);
    }
    case kCmdGetDatabaseInfo: {
        CCMD_GetDatabaseInfo_SQL_Params params;
        if (!Read(params, request, &rc))
            return Refuse(answer, params.Name(), rc);
        CCMD_GetDatabaseInfo_SQL_Result result;
        if (context.database != nullptr) {
            Copy(result.record.name, sizeof result.record.name, context.database->Name());
            result.record.value1 = static_cast<int64_t>(context.database->RowCount(
                static_cast<uint32_t>(sql::CatalogueTableNo(sql::kIdEvents))));
        }
        return Write(result, answer);
    }
    default:
        return false;
    }
}

} // namespace kdm::recorder
