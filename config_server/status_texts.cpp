// The status page's sentences about the cycle under way.
#include "config_server/status_texts.h"

#include <cstdio>

namespace {

// Divides by 1048576, so 1572864 bytes prints as "1.5 MB"; 32 characters hold even the largest
// 64-bit count, which is about 1.8e13 MB.
std::string Megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

} // namespace

std::string ProgressText(const TransferProgress& progress) {
    if (!progress.active)
        return {};
    std::string text = progress.kind == TransferKind::Upload ? "Uploading " : "Downloading ";
    text += progress.path + ": " + Megabytes(progress.done) + " of " + Megabytes(progress.size) + " at " +
            Megabytes(static_cast<std::uint64_t>(progress.bytesPerSecond)) + "/s";
    // The file position is added only when a count was given, so a single transfer without a count
    // shows just path, sizes and rate.
    if (progress.count > 0)
        text += ", file " + std::to_string(progress.index) + " of " + std::to_string(progress.count);
    return text;
}

std::string HeldText(const HeldDeletions& held) {
    if (held.count == 0)
        return {};
    std::string text = std::to_string(held.count) + " files deleted here would be deleted on the server: ";
    // Entries are joined with ", " and an empty folder name means the top level: count 12 with
    // ("docs", 8) and ("", 4) gives "12 files ... server: 8 in docs, 4 at the top of the folder.".
    for (std::size_t n = 0; n < held.folders.size(); ++n) {
        const auto& [folder, count] = held.folders[n];
        text += (n > 0 ? ", " : "") + std::to_string(count) +
                (folder.empty() ? " at the top of the folder" : " in " + folder);
    }
    return text + ".";
}
