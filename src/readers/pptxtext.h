#pragma once

#include "preview/documentreader.h"
#include "ziplimits.h"

#include <QString>

// The text values of a presentation: slides in the presentation's own order,
// each slide's shapes in tree order (group members in place). A shape with a
// text frame and a table each give one string, also when it is empty; pictures,
// connectors and charts give none. A binary .ppt gives OldFormat. Up to the
// slide that takes them past `bound`.
DocumentText read_pptx(const QString &path, const TextBound &bound = TextBound(),
                       const ZipLimits &limits = ZipLimits());
