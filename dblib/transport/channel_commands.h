// The command words of a channel's login and housekeeping, their limits
// and the login's challenge response: the client's connection and the
// recorder service both speak them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kdm {

inline constexpr uint32_t kCmdInquiry = 0x00FF0001;
inline constexpr uint32_t kCmdConnectReq = 0x00FF0002;
inline constexpr uint32_t kCmdConnect = 0x00FF0003;
inline constexpr uint32_t kCmdConnect2 = 0x00FF0004;
inline constexpr uint32_t kCmdDisconnect = 0x00FF0005;
inline constexpr uint32_t kCmdMultiConnectReq = 0x00FF0030;
inline constexpr uint32_t kCmdMultiConnect = 0x00FF0031;
inline constexpr uint32_t kCmdSyncTimeStep = 0xFE000005;
inline constexpr uint32_t kCmdSyncTime = 0xFE000006;
inline constexpr uint32_t kCmdPing = 0x00FF0020;

// The envelope of the asynchronous commands and its qualifiers.
inline constexpr uint32_t kCmdAsync = 0x00FF0014;
inline constexpr uint32_t kQualRequest = 0x00FF0015;
inline constexpr uint32_t kQualAnswer = 0x00FF0016;
inline constexpr uint32_t kQualCancel = 0x00FF0017;
inline constexpr uint32_t kQualAborted = 0x00FF0018;
inline constexpr uint32_t kCmdOtherNotification = 0xFE030003;
inline constexpr uint32_t kNotProcessedWord = 3;

inline constexpr uint32_t kSyncParamErrorWord = 0xFFFFFFFF;
inline constexpr int32_t kSyncTimeMaxCount = 50;
inline constexpr int kSyncStepSeconds = 30;
inline constexpr int kLoginAnswerSeconds = 30;
inline constexpr size_t kLoginTextMax = 32;

// Lower-case hexadecimal MD5 of a text.
std::string Md5Hex(const std::string& text);
// The challenge response: MD5 of (MD5 of the password, then the challenge),
// the joined text cut to `cut` characters when cut > 0.
std::string ChallengeResponse(const std::string& password, const std::string& challenge,
                              size_t cut);

} // namespace kdm
