// One value list of a command, read or written by the same code: a command
// object names its values once, in wire order, and the stream runs them in
// the direction it was opened for. The first step that fails keeps its
// transfer status and turns every later step into a no-op, so a decoder
// never reads on past a broken value.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "frame/datetime.h"
#include "kdmdbi.h"
#include "transport/commands.h"
#include "transport/kdmii_buf.h"

namespace kdm {

inline constexpr uint32_t kNoLengthLimit = UINT32_MAX;

class CCmdStream {
public:
    enum Direction { kRead, kWrite };

    CCmdStream(CKDMIIBuf& buffer, Direction direction)
        : m_buffer(buffer), m_writing(direction == kWrite) {}

    bool Writing() const { return m_writing; }
    bool Reading() const { return !m_writing; }
    bool Ok() const { return m_status == kStatusOk; }
    int Status() const { return m_status; }
    CKDMIIBuf& Buffer() { return m_buffer; }
    // Keeps the first failure.
    void Fail(int status) {
        if (m_status == kStatusOk)
            m_status = status;
    }

    CCmdStream& Bool(bool& value);
    CCmdStream& Bool(KdmBool& value); // read: 0 or 1
    CCmdStream& UInt8(uint8_t& value);
    CCmdStream& Int32(int32_t& value);
    CCmdStream& UInt32(uint32_t& value);
    CCmdStream& Int64(int64_t& value);
    // An Int64 inside a record packed to 4 bytes, which a reference must
    // not bind to.
    CCmdStream& Int64At(void* field);
    CCmdStream& DateTime(TNativeDateTime& value);
    CCmdStream& DateTime(KdmNativeDateTime& value);
    // String. Reading keeps at most maxLength characters and skips the rest
    // of the text; writing sends at most maxLength.
    CCmdStream& Text(std::string& value, uint32_t maxLength = kNoLengthLimit);
    // String in a record's character array of capacity + 1 bytes. Reading
    // cuts to capacity and terminates; writing sends the text up to its
    // terminator or capacity, whichever comes first.
    CCmdStream& Text(char* area, uint32_t capacity);
    // Bytes of any length (bounded by the payload when read).
    CCmdStream& Data(std::vector<uint8_t>& value);
    // Bytes of exactly `length`; any other length is status 3.
    CCmdStream& ExactData(uint8_t* area, uint32_t length);

    // The overload by C++ type, for value lists held in tuples.
    CCmdStream& Value(bool& v) { return Bool(v); }
    CCmdStream& Value(uint8_t& v) { return UInt8(v); }
    CCmdStream& Value(int32_t& v) { return Int32(v); }
    CCmdStream& Value(uint32_t& v) { return UInt32(v); }
    CCmdStream& Value(int64_t& v) { return Int64(v); }
    CCmdStream& Value(TNativeDateTime& v) { return DateTime(v); }
    CCmdStream& Value(std::string& v) { return Text(v); }
    CCmdStream& Value(std::vector<uint8_t>& v) { return Data(v); }

private:
    // Runs `get` when reading and `put` when writing, while the status is 0.
    template <class Get, class Put> CCmdStream& Step(Get get, Put put) {
        if (m_status != kStatusOk)
            return *this;
        if (m_writing)
            put();
        else
            m_status = get();
        return *this;
    }

    CKDMIIBuf& m_buffer;
    const bool m_writing;
    int m_status = kStatusOk;
};

} // namespace kdm
