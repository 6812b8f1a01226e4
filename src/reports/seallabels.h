// Every label set of the sealed envelope (seal.h), in one place. A label set
// names one feature's envelopes: its version, the first element of the
// content and of the wrap associated data, the HKDF info of the per-reader
// wrapping key and the noun of its error texts. The labels travel inside the
// cryptography of envelopes kept in team event logs, so they are fixed for
// good once released: a changed label makes every stored envelope unreadable.
// Each feature's labels differ from every other feature's, so that a key or
// ciphertext made for one never opens under another.
//
// Thread-safety: constants only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zv::reports {

// Shared reports (standup and agent work reports).
inline constexpr int64_t kReportSealVersion = 1;
inline constexpr std::string_view kReportContentLabel = "zorvane-report-v1";           // 17
inline constexpr std::string_view kReportWrapLabel = "zorvane-report-wrap-v1";         // 22
inline constexpr std::string_view kReportKeyWrapLabel = "zorvane-report-key-wrap-v1";  // 26
inline constexpr std::string_view kReportSealKind = "report";

// Shared usage figures (one member's daily usage rows of a team project).
inline constexpr int64_t kUsageSealVersion = 1;
inline constexpr std::string_view kUsageContentLabel = "zorvane-usage-v1";           // 16
inline constexpr std::string_view kUsageWrapLabel = "zorvane-usage-wrap-v1";         // 21
inline constexpr std::string_view kUsageKeyWrapLabel = "zorvane-usage-key-wrap-v1";  // 25
inline constexpr std::string_view kUsageSealKind = "usage record";

// Every label above, for the test that they all differ.
inline constexpr std::array<std::string_view, 6> kAllSealLabels = {
    kReportContentLabel, kReportWrapLabel, kReportKeyWrapLabel,
    kUsageContentLabel,  kUsageWrapLabel,  kUsageKeyWrapLabel};

}  // namespace zv::reports
