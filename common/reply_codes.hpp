// Reply codes of the service's JSON API, shared by the service and its native client.
#pragma once

namespace kestrune::reply_code {
inline constexpr int kOk = 20000;
inline constexpr int kBadRequest = 40000;
inline constexpr int kBadClient = 40001;
inline constexpr int kNotFound = 40400;
inline constexpr int kMethodNotAllowed = 40500;
inline constexpr int kSessionReplaced = 40901;
inline constexpr int kSessionRejected = 40902;
inline constexpr int kCredentialRejected = 40903;
inline constexpr int kBodyTooLarge = 41300;
inline constexpr int kTooManyRequests = 42900;
inline constexpr int kHeadersTooLarge = 43100;
inline constexpr int kInternalError = 50000;
inline constexpr int kNotImplemented = 50100;
inline constexpr int kBusy = 50300;
}  // namespace kestrune::reply_code
