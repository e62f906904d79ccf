/*
 * Reads and writes the answer envelope shared by the asynchronous commands and the interface
 * negotiation's values, and turns a transfer status into the exception a caller sees. An answer
 * starts with a status word: zero is followed by the command's own values, anything else by a
 * refusal's code, type and message, which Read stores on the result and reports as status 7.
 * RaiseTransferError then looks up the stored type in the refusal table to choose a classified
 * error. For that to work, WriteRefusal on the server and Read on the client must keep the same
 * field order.
 */
#include "transport/commands.h"

#include "frame/exceptions.h"

namespace kdm {

int CCMD_Async_Result::Read(CKDMIIBuf& buffer) {
    uint32_t status = 0;
    int rc = buffer.GetRawU32(&status);
    // A failure here means no status word could be read; that status is returned before anything
    // is stored on the result.
    if (rc != kStatusOk)
        return rc;
    if (status == 0)
        return ReadValues(buffer);
    CBasicString message;
    int32_t code = 0;
    int32_t type = 0;
    // The three refusal values are read in the order WriteRefusal writes them. The first failure
    // ends the read and leaves the error fields as they were.
    rc = buffer.GetInt32(&code);
    if (rc == kStatusOk)
        rc = buffer.GetInt32(&type);
    if (rc == kStatusOk)
        rc = buffer.GetString(message);
    if (rc != kStatusOk)
        return rc;
    SetError(code, type, message.c_str());
    // A refusal that was read in full still ends as status 7, so RaiseTransferError finds its
    // details on this result.
    return kStatusRefused;
}

int CCMD_Async_Result::Write(CKDMIIBuf& buffer) {
    buffer.PutRawU32(0);
    return WriteValues(buffer);
}

void CCMD_Async_Result::WriteRefusal(CKDMIIBuf& buffer, uint32_t status, int32_t code, int32_t type,
                                     const char* message) {
    // A zero status would read back as success and make the client read values, so it is sent as
    // 1.
    buffer.PutRawU32(status != 0 ? status : 1);
    buffer.PutInt32(code);
    buffer.PutInt32(type);
    buffer.PutString(message);
}

int CCMD_NegotiateInterface_Params::Read(CKDMIIBuf& buffer) {
    int rc = buffer.GetInt32(&first);
    if (rc == kStatusOk)
        rc = buffer.GetInt32(&second);
    return rc;
}

int CCMD_NegotiateInterface_Params::Write(CKDMIIBuf& buffer) {
    buffer.PutInt32(first);
    buffer.PutInt32(second);
    return kStatusOk;
}

int CCMD_NegotiateInterface_Result::ReadValues(CKDMIIBuf& buffer) {
    // Same order as WriteValues; changing one side alone shifts every later value.
    int rc = buffer.GetBool(&accepted);
    if (rc == kStatusOk)
        rc = buffer.GetInt32(&agreed);
    if (rc == kStatusOk)
        rc = buffer.GetInt32(&extra1);
    if (rc == kStatusOk)
        rc = buffer.GetInt32(&extra2);
    return rc;
}

int CCMD_NegotiateInterface_Result::WriteValues(CKDMIIBuf& buffer) {
    buffer.PutBool(accepted);
    buffer.PutInt32(agreed);
    buffer.PutInt32(extra1);
    buffer.PutInt32(extra2);
    return kStatusOk;
}

namespace {

// Category of each refusal type from kRefusalParameter on.
constexpr int32_t kRefusalCategories[] = {kErrParameter, kErrInterface,        kErrDatabaseEngine,
                                          kErrRecorder,  kErrReleaseLockEvent, kErrSql};
constexpr uint32_t kRefusalTypeCount = sizeof kRefusalCategories / sizeof kRefusalCategories[0];

} // namespace

int32_t RefusalCategory(uint32_t type) {
    // Types below the first refusal type, and those past the table's six entries, map to 0.
    // Example: 0x80000003 gives index 3, the recorder category.
    if (type < kRefusalParameter || type - kRefusalParameter >= kRefusalTypeCount)
        return 0;
    return kRefusalCategories[type - kRefusalParameter];
}

uint32_t RefusalTypeFor(int32_t category) {
    // The first entry with this category wins; RefusalCategory of the returned type gives the same
    // category back.
    for (uint32_t i = 0; i < kRefusalTypeCount; ++i)
        if (kRefusalCategories[i] == category)
            return kRefusalParameter + i;
    return 0;
}

void RaiseTransferError(int status, const char* name, const CCMD_Custom_Result* result) {
    const std::string n = name != nullptr ? name : "";
    switch (status) {
    case kStatusWrongType:
        throw EException(n + ": Unexpected data type.", status, 600);
    case kStatusNull:
        throw EException(n + ": Unexpected NULL value.", status, 600);
    case kStatusBeyondEnd:
        throw EException(n + ": Command transfer error (read beyond end of buffer).", status, 600);
    case kStatusTimeout:
        throw EClassifiedException(kErrTimeout, n + ": Timeout in command execution.", 0, 0);
    case kStatusConnectionLost:
    // A lost main channel and a lost back channel raise the same connection exception.
    case kStatusChannelLost:
        throw CIPConnectionException(n + ": TCP/IP connection lost.");
    case kStatusDataLost:
        throw EException(n + ": Lost data in receive buffer.", status, 600);
    case kStatusRefused: {
        if (result == nullptr)
            throw EException(n + ": Command error without detailed specification.", status, 600);
        // ErrorType holds the wire value as a signed number; the cast back to unsigned restores
        // types such as 0x80000000.
        const int32_t category = RefusalCategory(static_cast<uint32_t>(result->ErrorType()));
        // A classified error carries the server's message without the command name, plus the
        // refusal's code and type.
        if (category != 0)
            throw EClassifiedException(category, result->ErrorMessage(), result->ErrorCode(),
                                       result->ErrorType());
        throw EException(n + ": " + result->ErrorMessage(), status, 600);
    }
    case kStatusAborted:
        throw ECmdAborted();
    case kStatusNoAnswerBuffer:
        throw EException("Internal error: IOBuf not assigned.", 0, 0);
    default:
        throw EException(n + ": Unknown command error.", 0, 600);
    }
}

} // namespace kdm
