/*
 * Answers one service or recorder command, chosen by its identity. Each case reads its parameters
 * from the request and writes either a result or a parameter refusal into answer.
 * AnswerServiceCommand handles the general commands and passes every other identity to
 * AnswerRecorderCommand, which needs context.state and returns false without it. A true return
 * means answer now holds a reply; false means the identity is not handled here and answer is left
 * untouched. Commands that change recorder state, or that the trace follows, also set *note.
 */
#include "recorder/service_commands.h"

#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "protocol/command_catalogue.h"
#include "recorder/recorder_database.h"
#include "schema/schema.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {

namespace {

constexpr uint32_t kRefused = 1;

// A parse failure still counts as answered. The refusal names the command and its status, for a
// command X with rc 3 "X: malformed parameters (status 3).", carries rc as its code, and the
// function returns true.
bool Refuse(CKDMIIBuf& answer, const char* name, int rc) {
    answer.Reset();
    const std::string text =
        std::string(name) + ": malformed parameters (status " + std::to_string(rc) + ").";
    CCMD_Async_Result::WriteRefusal(answer, kRefused, rc, static_cast<int32_t>(kRefusalParameter),
                                    text.c_str());
    return true;
}

// Empties answer first so the result is its only content.
bool Write(CCMD_Custom_Result& result, CKDMIIBuf& answer) {
    answer.Reset();
    result.Write(answer);
    return true;
}

// Stores the parser's status in *rc for Refuse and succeeds only on kStatusOk.
template <class Params> bool Read(Params& params, CKDMIIBuf& request, int* rc) {
    *rc = params.Read(request);
    return *rc == kStatusOk;
}

// snprintf with "%s" cuts text to capacity minus one characters and ends it with NUL, so
// fixed-size record fields never overflow. A capacity of zero writes nothing.
void Copy(char* area, size_t capacity, const std::string& text) {
    std::snprintf(area, capacity, "%s", text.c_str());
}

// The recorder's outputs: remembered, and noted for the trace.
bool AnswerRecorderCommand(uint32_t identity, CKDMIIBuf& request, CKDMIIBuf& answer,
                           const TServiceContext& context, std::string* note) {
    if (context.state == nullptr)
        return false;
    TRecorderState& state = *context.state;
    int rc = kStatusOk;
    // Records the note and answers with an empty result, for commands whose only reply is success.
    auto noted = [&](const std::string& text) {
        *note = text;
        CCmdResult<> result;
        return Write(result, answer);
    };
    switch (identity) {
    case kCmdRecorderSetRelay: {
        CCMD_RecorderSetRelay_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        // state.lock guards the shared recorder state during each update. Relays are keyed by the
        // second parameter, and the first parameter appears only in the note.
        std::lock_guard guard(state.lock);
        state.relays[p.Get<1>()] = p.Get<2>();
        return noted("RELAY:" + std::to_string(p.Get<0>()) + ":" + std::to_string(p.Get<1>()) +
                     ":" + std::to_string(p.Get<2>()));
    }
    case kCmdRecorderSetXSwitch: {
        CCMD_RecorderSetXSwitch_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        std::lock_guard guard(state.lock);
        state.switches[p.Get<0>()] = p.Get<1>();
        // The third parameter is not stored, only noted as 1 or 0.
        return noted("XSWITCH:" + std::to_string(p.Get<0>()) + ":" + std::to_string(p.Get<1>()) +
                     ":" + (p.Get<2>() ? "1" : "0"));
    }
    case kCmdRecorderStartCamCycle: {
        CCMD_RecorderStartCamCycle_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        std::lock_guard guard(state.lock);
        // Stores the third parameter per cycle. The note lists the parameters in the order first,
        // third, second.
        state.camCycles[p.Get<0>()] = p.Get<2>();
        return noted("CAMCYCLE:" + std::to_string(p.Get<0>()) + ":" + (p.Get<2>() ? "1" : "0") +
                     ":" + std::to_string(p.Get<1>()));
    }
    case kCmdRecorderSetADMode: {
        CCMD_RecorderADSetupMode_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        std::lock_guard guard(state.lock);
        // The sixth parameter switches the mode. When it is true, adChannel takes the first
        // parameter; when false, adChannel becomes -1, so channel 4 with false gives -1.
        state.adChannel = p.Get<5>() ? p.Get<0>() : -1;
        return noted("ADMODE:" + std::to_string(p.Get<0>()) + ":" + (p.Get<5>() ? "1" : "0"));
    }
    case kCmdSendTelemetryCmd: {
        CCMD_SendTelemetryCmd_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        std::lock_guard guard(state.lock);
        state.lastTelemetry = p.Get<1>();
        // Only the length of the telemetry is noted, not its content.
        return noted("TELEMETRY:" + std::to_string(p.Get<0>()) + ":" +
                     std::to_string(state.lastTelemetry.size()));
    }
    case kCmdReleaseLockEvent: {
        CCMD_ReleaseLockEvent_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        // This recorder locks no events, so there is none to release.
        answer.Reset();
        CCMD_Async_Result::WriteRefusal(
            answer, kRefused, 0, static_cast<int32_t>(kRefusalReleaseLockEvent), kTextNoLockEvent);
        return true;
    }
    case kCmdRecorderAvailable: {
        CCMD_RecorderAvailable_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        // One recorder: number 1 (0 asks for "this one").
        CCMD_RecorderAvailable_Result result(p.Get<0>() == 0 || p.Get<0>() == 1);
        return Write(result, answer);
    }
    case kCmdAggregateFuncCaps: {
        CCMD_AggregateFuncCaps_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        // The engine evaluates no aggregate functions.
        CCMD_AggregateFuncCaps_Result result(0u);
        return Write(result, answer);
    }
    case kCmdGetRingInfo: {
        CCMD_GetRingInfo_SQL_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        // Count 1 marks only the first entry as filled: value 1, flag 1, named "Ring 1".
        CCMD_GetRingInfo_SQL_Result result;
        result.record.count = 1;
        result.record.entries[0].values[0] = 1;
        result.record.entries[0].flags[0] = 1;
        Copy(result.record.entries[0].name, sizeof result.record.entries[0].name, "Ring 1");
        return Write(result, answer);
    }
    case kCmdGetDateTimeInfo: {
        CCMD_GetDateTimeInfo_Params p;
        if (!Read(p, request, &rc))
            return Refuse(answer, p.Name(), rc);
        CCMD_GetDateTimeInfo_Result result;
        // Local time and UTC come from two separate clock reads. Each is sent as a
        // milliseconds-and-day pair with its label.
        const platform::ClockDateTime local = platform::NowLocal();
        const platform::ClockDateTime utc = platform::NowUtc();
        result.record.dateTime1 = {local.milliseconds, local.day};
        result.record.dateTime2 = {utc.milliseconds, utc.day};
        Copy(result.record.text1, sizeof result.record.text1, "local");
        Copy(result.record.text2, sizeof result.record.text2, "UTC");
        return Write(result, answer);
    }
    default:
        return false;
    }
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
        // Echoes the first parameter back, moved out of the parsed request.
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
        // Fixed name and version texts, followed by the address from the context.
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
        // Without a database the record keeps its default values. Otherwise value1 is the row
        // count of the events table.
        if (context.database != nullptr) {
            Copy(result.record.name, sizeof result.record.name, context.database->Name());
            result.record.value1 = static_cast<int64_t>(context.database->RowCount(
                static_cast<uint32_t>(sql::CatalogueTableNo(sql::kIdEvents))));
        }
        return Write(result, answer);
    }
    default:
        // Any identity not handled here falls through to the recorder commands.
        return AnswerRecorderCommand(identity, request, answer, context, note);
    }
}

} // namespace kdm::recorder
