#pragma once

#include <QtGlobal>

namespace finder {

// Where the last click's or resize's preview spent its time on the interface
// thread, in nanoseconds: reading the file's bytes, turning them into text or
// a picture (a library that reads the file itself counts here), and filling
// the pane. Kept for the benchmark; a few clock reads per preview.
struct PreviewTimes {
    qint64 read_ns = 0;
    qint64 extract_ns = 0;
    qint64 fill_ns = 0;
};

PreviewTimes last_preview_times();

} // namespace finder
