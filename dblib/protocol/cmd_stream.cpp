/*
 * Each typed value of CCmdStream is built here as one Step pair. The get lambda reads from the
 * CKDMIIBuf and returns a status, and the put lambda writes the value. Step runs whichever matches
 * the direction and skips both after a failure, so only a get can change m_status. The KdmBool,
 * KdmNativeDateTime, std::string, packed Int64 and vector variants read into a temporary first and
 * store into the caller's value only when the read succeeds, leaving it unchanged otherwise.
 */
#include "protocol/cmd_stream.h"

#include <algorithm>
#include <cstring>

#include "frame/basic_string.h"

namespace kdm {

CCmdStream& CCmdStream::Bool(bool& value) {
    return Step([&] { return m_buffer.GetBool(&value); }, [&] { m_buffer.PutBool(value); });
}

// Reads into a plain bool and stores 1 or 0 only on success. Writing sends any nonzero value as
// true, so a KdmBool holding 5 goes out as true and reads back as 1.
CCmdStream& CCmdStream::Bool(KdmBool& value) {
    return Step(
        [&] {
            bool v = false;
            const int rc = m_buffer.GetBool(&v);
            if (rc == kStatusOk)
                value = v ? 1 : 0;
            return rc;
        },
        [&] { m_buffer.PutBool(value != 0); });
}

CCmdStream& CCmdStream::UInt8(uint8_t& value) {
    return Step([&] { return m_buffer.GetUInt8(&value); }, [&] { m_buffer.PutUInt8(value); });
}

CCmdStream& CCmdStream::Int32(int32_t& value) {
    return Step([&] { return m_buffer.GetInt32(&value); }, [&] { m_buffer.PutInt32(value); });
}

CCmdStream& CCmdStream::UInt32(uint32_t& value) {
    return Step([&] { return m_buffer.GetUInt32(&value); }, [&] { m_buffer.PutUInt32(value); });
}

CCmdStream& CCmdStream::Int64(int64_t& value) {
    return Step([&] { return m_buffer.GetInt64(&value); }, [&] { m_buffer.PutInt64(value); });
}

// The packed field is copied into an aligned local and Int64 runs on that. The result is copied
// back only after a successful read. When writing, the field is only read; after an earlier
// failure Int64 does nothing and the field keeps its bytes.
CCmdStream& CCmdStream::Int64At(void* field) {
    int64_t value;
    std::memcpy(&value, field, sizeof value);
    Int64(value);
    if (!m_writing && m_status == kStatusOk)
        std::memcpy(field, &value, sizeof value);
    return *this;
}

CCmdStream& CCmdStream::DateTime(TNativeDateTime& value) {
    return Step([&] { return m_buffer.GetDateTime(&value); },
                [&] { m_buffer.PutDateTime(&value); });
}

// The static_assert only ties the two sizes together. The members are still copied one by one, ms
// to milliseconds and day to day, in both directions.
CCmdStream& CCmdStream::DateTime(KdmNativeDateTime& value) {
    static_assert(sizeof(KdmNativeDateTime) == sizeof(TNativeDateTime));
    return Step(
        [&] {
            TNativeDateTime v{};
            const int rc = m_buffer.GetDateTime(&v);
            if (rc == kStatusOk)
                value = {v.ms, v.day};
            return rc;
        },
        [&] {
            const TNativeDateTime v{value.milliseconds, value.day};
            m_buffer.PutDateTime(&v);
        });
}

// Writing sends only the first min(size, maxLength) bytes. With the default kNoLengthLimit a
// 10-character string sends all 10; with maxLength 4 it sends the first 4.
CCmdStream& CCmdStream::Text(std::string& value, uint32_t maxLength) {
    return Step(
        [&] {
            CBasicString text;
            const int rc = m_buffer.GetString(text, maxLength);
            if (rc == kStatusOk)
                value.assign(text.View());
            return rc;
        },
        [&] {
            const size_t n = std::min<size_t>(value.size(), maxLength);
            m_buffer.PutString(value.data(), static_cast<uint32_t>(n));
        });
}

// Writing measures with strnlen bounded by capacity, so an area without a terminator inside its
// first capacity bytes sends exactly capacity bytes.
CCmdStream& CCmdStream::Text(char* area, uint32_t capacity) {
    return Step(
        [&] {
            uint32_t length = 0;
            return m_buffer.GetString(area, capacity, &length);
        },
        [&] { m_buffer.PutString(area, static_cast<uint32_t>(strnlen(area, capacity))); });
}

// GetBytesInPlace yields a pointer and a length into the buffer, and those bytes are copied out;
// value is replaced only when the get succeeds.
CCmdStream& CCmdStream::Data(std::vector<uint8_t>& value) {
    return Step(
        [&] {
            uint32_t length = 0;
            const uint8_t* data = nullptr;
            const int rc = m_buffer.GetBytesInPlace(&length, &data);
            if (rc == kStatusOk)
                value.assign(data, data + length);
            return rc;
        },
        [&] { m_buffer.PutBytes(value.data(), static_cast<uint32_t>(value.size())); });
}

CCmdStream& CCmdStream::ExactData(uint8_t* area, uint32_t length) {
    return Step(
        [&] {
            // The length is checked before anything is consumed, so a wrong
            // one leaves the value unread like every other failed get.
            uint32_t announced = 0;
            if (m_buffer.PeekBytesLength(&announced) == kStatusOk && announced != length)
                return static_cast<int>(kStatusBeyondEnd);
            // This is also reached when PeekBytesLength itself fails; GetBytes then reports the
            // status for the malformed value.
            uint32_t got = 0;
            return m_buffer.GetBytes(area, length, &got);
        },
        [&] { m_buffer.PutBytes(area, length); });
}

} // namespace kdm
