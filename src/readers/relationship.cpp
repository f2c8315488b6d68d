/*
 * Finds the parts of a zip package that another part points to. find_main_part reads the package's
 * own relationships by passing an empty source part to read_relationships, which parses the
 * matching .rels part and resolves the targets not marked external into part names. An empty name
 * marks a target that cannot be used, so callers have to test for it.
 */
#include "relationship.h"

#include "safexmlreader.h"
#include "zippackage.h"

#include <QUrl>

using namespace Qt::StringLiterals;
using Status = DocumentText::Status;

QString relationships_part_name(const QString &source_part)
{
    // Without a slash this is -1: the folder comes out empty and the whole string is the name.
    const qsizetype slash = source_part.lastIndexOf(u'/');
    const QString folder = source_part.left(slash + 1);
    const QString name = source_part.mid(slash + 1);
    return folder + u"_rels/"_s + name + u".rels"_s;
}

QString resolve_relationship_target(const QString &source_part, const QString &target)
{
    QString t = target;
    const qsizetype hash = t.indexOf(u'#');
    if (hash >= 0)
        t.truncate(hash);
    // Decoded after the fragment is cut, so "%23" stays in the name, but before the checks below,
    // so an encoded slash or ".." counts as a plain one.
    t = QUrl::fromPercentEncoding(t.toUtf8());
    t.replace(u'\\', u'/');
    // A scheme ("file:", "http:") before any slash makes it a URI, not a part.
    const qsizetype colon = t.indexOf(u':');
    if (colon >= 0 && (t.indexOf(u'/') < 0 || colon < t.indexOf(u'/')))
        return {};

    QStringList segments;
    if (!t.startsWith(u'/'))
        segments = source_part.split(u'/', Qt::SkipEmptyParts);
    if (!segments.isEmpty())
        segments.removeLast(); // the source part's own name
    for (const QString &segment : t.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == u".")
            continue;
        // From "ppt/slides/s.xml", "../media/x" gives "ppt/media/x"; a third ".." in a row would
        // find no segment left.
        if (segment == u"..") {
            if (segments.isEmpty())
                return {};
            segments.removeLast();
            continue;
        }
        segments.append(segment);
    }
    return segments.join(u'/');
}

Status read_relationships(ZipPackage &package, const QString &source_part, QList<Relationship> *out)
{
    out->clear();
    const QString name = relationships_part_name(source_part);
    if (!package.contains(name))
        return Status::Ok;
    QByteArray data;
    const Status status = package.read(name, &data);
    if (status != Status::Ok)
        return status;

    SafeXmlReader xml(data);
    while (xml.next()) {
        if (!xml.is_start(OoxmlNamespace::PackageRelationships, "Relationship"_L1))
            continue;
        Relationship r;
        r.id = xml.attribute("Id"_L1);
        r.type = xml.attribute("Type"_L1);
        if (xml.attribute("TargetMode"_L1).compare(u"External", Qt::CaseInsensitive) != 0)
            r.part = resolve_relationship_target(source_part, xml.attribute("Target"_L1));
        out->append(r);
    }
    // The loop ends alike on broken and on finished XML; only failed() tells them apart.
    if (xml.failed()) {
        out->clear();
        return Status::Damaged;
    }
    return Status::Ok;
}

Status find_main_part(ZipPackage &package, const QString &fallback, QString *part)
{
    part->clear();
    QList<Relationship> relationships;
    const Status status = read_relationships(package, QString(), &relationships);
    if (status != Status::Ok)
        return status;
    for (const Relationship &r : relationships) {
        // Only the ending is compared because transitional and strict OOXML use different URI
        // prefixes.
        if (r.type.endsWith(u"/officeDocument") && package.contains(r.part)) {
            *part = r.part;
            return Status::Ok;
        }
    }
    if (package.contains(fallback))
        *part = fallback;
    return Status::Ok;
}
