#pragma once

#include "preview/documentreader.h"

#include <QList>
#include <QString>

class ZipPackage;

// One relationship of a package part, its target resolved to a part name of the
// same package. External targets and targets that would leave the package keep
// an empty part name: nothing outside the package is ever read.
struct Relationship {
    QString id;
    QString type;
    QString part;
};

// "ppt/presentation.xml" -> "ppt/_rels/presentation.xml.rels"; "" (the package) -> "_rels/.rels".
QString relationships_part_name(const QString &source_part);

// Resolves a relationship target against the folder of its source part;
// empty if it is a URI of its own or climbs out of the package.
QString resolve_relationship_target(const QString &source_part, const QString &target);

// The relationships of `source_part`, in document order. A part without a
// relationships part has none (Ok); a broken one is Damaged.
DocumentText::Status read_relationships(ZipPackage &package, const QString &source_part,
                                        QList<Relationship> *out);

// The part that the package's officeDocument relationship names, or `fallback`
// when none names an existing part; empty when neither exists.
DocumentText::Status find_main_part(ZipPackage &package, const QString &fallback, QString *part);
