/*
 * Turns a namespace URI into the kind that elements are matched by, through a fixed table searched
 * from top to bottom.
 */
#include "ooxmlnamespace.h"

OoxmlNamespace ooxml_namespace(QStringView uri)
{
    struct Known {
        QStringView uri;
        OoxmlNamespace ns;
    };
    // Word, Drawing, Presentation and OfficeRelationships have two rows each, so either spelling
    // gives the same kind; the last two kinds have one.
    static constexpr Known known[] = {
        {u"http://schemas.openxmlformats.org/wordprocessingml/2006/main", OoxmlNamespace::Word},
        {u"http://purl.oclc.org/ooxml/wordprocessingml/main", OoxmlNamespace::Word},
        {u"http://schemas.openxmlformats.org/drawingml/2006/main", OoxmlNamespace::Drawing},
        {u"http://purl.oclc.org/ooxml/drawingml/main", OoxmlNamespace::Drawing},
        {u"http://schemas.openxmlformats.org/presentationml/2006/main", OoxmlNamespace::Presentation},
        {u"http://purl.oclc.org/ooxml/presentationml/main", OoxmlNamespace::Presentation},
        {u"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
         OoxmlNamespace::OfficeRelationships},
        {u"http://purl.oclc.org/ooxml/officeDocument/relationships", OoxmlNamespace::OfficeRelationships},
        {u"http://schemas.openxmlformats.org/package/2006/relationships",
         OoxmlNamespace::PackageRelationships},
        {u"http://schemas.openxmlformats.org/markup-compatibility/2006", OoxmlNamespace::MarkupCompatibility},
    };
    for (const Known &k : known) {
        // The whole URI must match, case included: a trailing slash or a longer path is a
        // different namespace.
        if (uri == k.uri)
            return k.ns;
    }
    // An empty URI ends here too, as an unknown namespace rather than an error.
    return OoxmlNamespace::Other;
}
