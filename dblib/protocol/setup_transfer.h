// The setup service's session and its four file-transfer commands: the
// setup client and the recorder service both speak them.
#pragma once

#include <cstdint>

namespace kdm {

inline constexpr uint16_t kSetupMainPort = 7503;
inline constexpr uint16_t kSetupBackPort = 7603;
inline constexpr int32_t kSetupClientKind = 9;

inline constexpr uint32_t kCmdOpenFile = 0x00FF0006;
inline constexpr uint32_t kCmdCloseFile = 0x00FF0007;
inline constexpr uint32_t kCmdReadFile = 0x00FF0008;
inline constexpr uint32_t kCmdWriteFile = 0x00FF0009;

// Largest data block of a read or write request.
inline constexpr uint32_t kSetupBlockSize = 16384;
// Each request of a transfer waits this long for its answer.
inline constexpr int kSetupAnswerSeconds = 300;

} // namespace kdm
