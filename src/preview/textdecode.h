#pragma once

#include <QByteArrayView>
#include <QString>

namespace finder {

// Plain-text bytes as the preview shows them: UTF-8 whose invalid parts
// (overlong forms, surrogates, values past U+10FFFF, cut-off sequences, stray
// continuation bytes) are left out rather than replaced, so a U+FFFD that the
// file really holds is the only one shown. CR LF and a lone CR become LF.
QString decode_text(QByteArrayView bytes);

} // namespace finder
