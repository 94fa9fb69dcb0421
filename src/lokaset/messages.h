#pragma once
// Every text the region lookup prints (standard output) and the database path it
// reads. Each line carries its own line feed.

namespace vandril::lokaset::msg {

// Relative to the working directory, on purpose: no option or setting moves it.
inline constexpr char kDbPath[] = "lokaset/lokaset.qzv";

inline constexpr char kCreateSearcherFailed[] = "failed to create searcher: %s\n";
inline constexpr char kLoadContentFailed[] = "failed to load content from `%s`: %s\n";
inline constexpr char kCreateSearcherWithContentFailed[] =
    "failed to create searcher with content: %s\n";
inline constexpr char kSearchFailed[] = "failed to SearchIP(%s): %s\n";

}  // namespace vandril::lokaset::msg
