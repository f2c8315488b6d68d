#pragma once

#include <QtGlobal>

// How much of a package a reader is willing to look at. The sizes are counted
// while inflating, so a zip whose headers lie cannot get past them.
struct ZipLimits {
    qint64 max_entries = 20000;
    qint64 max_part_size = qint64(64) << 20;
    qint64 max_total_size = qint64(256) << 20;
};
