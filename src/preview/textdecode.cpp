#include "preview/textdecode.h"

#include "paths/utf8.h"

namespace finder {

QString decode_text(QByteArrayView bytes)
{
    return decode_utf8(bytes, InvalidUtf8::Drop, true);
}

} // namespace finder
