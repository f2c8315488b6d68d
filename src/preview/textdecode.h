#pragma once

#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace finder {

// Plain-text bytes as the preview shows them: UTF-8 whose invalid parts
// (overlong forms, surrogates, values past U+10FFFF, cut-off sequences, stray
// continuation bytes) are left out rather than replaced, so a U+FFFD that the
// file really holds is the only one shown. CR LF and a lone CR become LF.
QString decode_text(QByteArrayView bytes);

// How many UTF-16 units from the start of decoded text the pane can take and
// still answer the click at once. The text pane lays out a whole line at a
// time, and a line costs far more per character when it changes script often
// or needs complex shaping; every line costs a little more besides. What is not
// visible is laid out after the click, on later passes of the event loop, each
// of them a freeze of its own. So each character and line break has a weight,
// roughly what the pane spends on it in microseconds: one per character below
// U+0300, four per control character but the tab, eight per other character,
// 32 more at each change of script and for each character of no script, and
// four per line break. The text ends before line kMaxPreviewLines + 1, where a
// line's weight would pass kMaxPreviewLineWeight, or where the whole weight
// would pass kMaxPreviewWeight. Never splits a surrogate pair.
inline constexpr qsizetype kMaxPreviewLines = 10000;
inline constexpr qsizetype kMaxPreviewLineWeight = 65536;
inline constexpr qsizetype kMaxPreviewWeight = 262144;
qsizetype preview_text_length(QStringView text);

} // namespace finder
