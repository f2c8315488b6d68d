#pragma once

#include <QStringView>

// The XML namespaces the readers look at. Each has a Transitional and a Strict
// spelling; both mean the same to us, so elements are matched by this kind and
// their local name, never by prefix.
enum class OoxmlNamespace {
    Other,
    Word,
    Drawing,
    Presentation,
    OfficeRelationships,  // r:id and friends
    PackageRelationships, // the .rels parts
    MarkupCompatibility,
};

OoxmlNamespace ooxml_namespace(QStringView uri);
